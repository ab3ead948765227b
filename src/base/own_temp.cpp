/*
 * Names, creates and sweeps temporary files marked with a writer's pid and a random suffix.
 * create_own_temp builds a name with own_temp_name, opens it exclusively and locks it; a later
 * run's remove_stale_temps reads the pid back through an owner_of function such as own_temp_owner,
 * which uses parse_pid, and removes an entry only when that process is gone and no lock is held on
 * it.
 */
#include "base/own_temp.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <random>
#include <system_error>

#include "base/fd.h"
#include "base/utf8.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMark = ".kivtmp.";
constexpr std::string_view kAlnum = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr size_t kSuffix = 6;

bool is_alnum(char c) { return kAlnum.find(c) != std::string_view::npos; }

}  // namespace

std::optional<pid_t> parse_pid(std::string_view text) {
  // Ten digits at most keep n below 10^10, far from overflowing long long; the range check then
  // refuses 0 and values past pid_t, while leading zeros pass, so "007" gives 7.
  if (text.empty() || text.size() > 10) return std::nullopt;
  long long n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n <= 0 || n > std::numeric_limits<pid_t>::max()) return std::nullopt;
  return static_cast<pid_t>(n);
}

std::string own_temp_name(std::string_view leaf, size_t max_bytes) {
  static std::mt19937_64 rng{std::random_device{}()};
  std::string tail(kMark);
  tail += std::to_string(::getpid());
  tail += '.';
  for (size_t i = 0; i < kSuffix; ++i) tail += kAlnum[rng() % kAlnum.size()];
  // One byte of the leaf at least, so that the name keeps its form.
  const size_t room = max_bytes > tail.size() + 2 ? max_bytes - tail.size() - 1 : 1;
  // With pid 12345 the tail has 20 bytes, so under 255 the leaf keeps at most 234; when the cut
  // point found is 0, one byte is kept even where it splits a character.
  if (leaf.size() > room) {
    size_t keep = utf8::floor_boundary(leaf, room);
    leaf = leaf.substr(0, keep > 0 ? keep : 1);
  }
  std::string name = ".";
  name += leaf;
  name += tail;
  return name;
}

std::optional<pid_t> own_temp_owner(std::string_view name) {
  // "." then a name of at least one character, then the mark.
  if (name.size() < 2 || name[0] != '.') return std::nullopt;
  // The last mark is taken, so a leaf that itself holds the mark still parses; a mark at 2 or
  // later leaves at least one leaf byte after the leading dot.
  size_t mark = name.rfind(kMark);
  if (mark == std::string_view::npos || mark < 2) return std::nullopt;
  std::string_view rest = name.substr(mark + kMark.size());
  // At least one pid digit, a dot and six suffix characters: in ".a.kivtmp.42.Ab3xYz" the rest is
  // "42.Ab3xYz", its dot sits seven from the end and the pid is 42.
  if (rest.size() < kSuffix + 2 || rest[rest.size() - kSuffix - 1] != '.') return std::nullopt;
  for (char c : rest.substr(rest.size() - kSuffix))
    if (!is_alnum(c)) return std::nullopt;
  return parse_pid(rest.substr(0, rest.size() - kSuffix - 1));
}

UniqueFd create_own_temp(int dir_fd, std::string_view leaf, std::string& name) {
  std::string_view folder, base = leaf;
  if (size_t slash = leaf.rfind('/'); slash != std::string_view::npos) {
    folder = leaf.substr(0, slash + 1);
    base = leaf.substr(slash + 1);
  }
  UniqueFd fd;
  size_t max_bytes = kNameMax;
  for (int tries = 0; tries < 100; ++tries) {
    name = std::string(folder) + own_temp_name(base, max_bytes);
    fd.reset(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.valid()) break;
    // Only the first ENAMETOOLONG asks for the limit; once max_bytes is lowered, a second one ends
    // the loop at the EEXIST test below.
    if (errno == ENAMETOOLONG && max_bytes == kNameMax) {
      // A file system that takes shorter names than most: ask it.
      const int err = errno;
      long limit = folder.empty() && dir_fd != AT_FDCWD
                       ? ::fpathconf(dir_fd, _PC_NAME_MAX)
                       : ::pathconf(folder.empty() ? "." : std::string(folder).c_str(), _PC_NAME_MAX);
      // pathconf may change errno; restoring it lets the caller see ENAMETOOLONG when the loop
      // gives up.
      errno = err;
      if (limit <= 0 || static_cast<size_t>(limit) >= kNameMax) break;
      max_bytes = static_cast<size_t>(limit);
      continue;
    }
    if (errno != EEXIST) break;
  }
  if (!fd.valid()) return fd;
  // The lock tells a later run that this file is still being written, until
  // it is renamed or removed; it goes with the descriptor.
  (void)::flock(fd.get(), LOCK_EX | LOCK_NB);
  return fd;
}

namespace {

// Only ESRCH counts as gone: a pid owned by another user (EPERM) is taken as alive and its entry
// stays.
bool process_is_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Whether a lock on the entry can be taken now, that is no live process
// holds one. The lock goes with the descriptor.
bool unlocked(int dir_fd, const char* name, bool is_dir) {
  int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (is_dir ? O_DIRECTORY : 0);
  UniqueFd fd(::openat(dir_fd, name, flags));
  return fd.valid() && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

}  // namespace

void remove_stale_temps(const fs::path& dir, StaleKind kind,
                        const std::function<std::optional<pid_t>(std::string_view name)>& owner_of,
                        const std::function<bool(std::string_view name)>& keep) {
  UniqueDir d(::opendir(dir.c_str()));
  if (!d) return;
  const int dir_fd = ::dirfd(d.get());
  const uid_t me = ::geteuid();
  const pid_t self = ::getpid();
  while (struct dirent* entry = ::readdir(d.get())) {
    std::string_view name = entry->d_name;
    std::optional<pid_t> owner = owner_of(name);
    if (!owner || *owner == self) continue;
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (st.st_uid != me) continue;
    const bool is_dir = kind == StaleKind::folders;
    if (is_dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) continue;
    // The lock is tried only after the name, owner and type checks, which need no open, and only
    // for a pid that no longer exists here.
    if (!process_is_gone(*owner) || !unlocked(dir_fd, entry->d_name, is_dir)) continue;
    if (keep && keep(name)) continue;
    std::error_code ec;
    if (is_dir)
      fs::remove_all(dir / std::string(name), ec);
    else
      ::unlinkat(dir_fd, entry->d_name, 0);
  }
}

}  // namespace kiv
