#include "store/stale_temps.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/io.h"
#include "base/paths.h"

namespace kiv {

namespace fs = std::filesystem;

std::optional<pid_t> parse_pid(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  long long n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n <= 0 || n > std::numeric_limits<pid_t>::max()) return std::nullopt;
  return static_cast<pid_t>(n);
}

namespace {

bool process_is_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Whether a lock on the entry can be taken now, that is no live process
// holds one. The lock goes with the descriptor.
bool unlocked(int dir_fd, const char* name, bool is_dir) {
  int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (is_dir ? O_DIRECTORY : 0);
  UniqueFd fd(::openat(dir_fd, name, flags));
  return fd.valid() && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

}  // namespace

void remove_stale_temps(const fs::path& dir,
                        const std::function<std::optional<pid_t>(std::string_view name)>& owner_of) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{d};
  const int dir_fd = ::dirfd(d);
  const uid_t me = ::geteuid();
  const pid_t self = ::getpid();
  while (struct dirent* entry = ::readdir(d)) {
    std::string_view name = entry->d_name;
    std::optional<pid_t> owner = owner_of(name);
    if (!owner || *owner == self) continue;
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (st.st_uid != me) continue;
    const bool is_dir = S_ISDIR(st.st_mode);
    if (!is_dir && !S_ISREG(st.st_mode)) continue;
    if (!process_is_gone(*owner) || !unlocked(dir_fd, entry->d_name, is_dir)) continue;
    std::error_code ec;
    if (is_dir)
      fs::remove_all(dir / std::string(name), ec);
    else
      ::unlinkat(dir_fd, entry->d_name, 0);
  }
}

namespace {

constexpr std::string_view kReplacementMark = ".tmp.";

}  // namespace

std::optional<pid_t> replacement_temp_owner(std::string_view name) {
  if (!name.starts_with('.')) return std::nullopt;
  size_t mark = name.rfind(kReplacementMark);
  if (mark == std::string_view::npos || mark == 0) return std::nullopt;
  std::string_view rest = name.substr(mark + kReplacementMark.size());
  size_t dot = rest.find('.');
  if (dot == std::string_view::npos || rest.size() - dot != 7) return std::nullopt;
  return parse_pid(rest.substr(0, dot));
}

void write_file_replacing(const fs::path& path, std::string_view data, unsigned mode) {
  // Follow symbolic links (dangling ones too) so that the link stays and its
  // target is written.
  fs::path target = follow_last_links(path);
  fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  remove_stale_temps(dir, replacement_temp_owner);
  std::string tmpl = (dir / ("." + target.filename().string() + std::string(kReplacementMark) +
                             std::to_string(::getpid()) + ".XXXXXX"))
                         .string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd.valid()) throw Error::from_errno(errno);
  // The lock goes with the descriptor: it tells a later run that this file
  // is still being written, until it is renamed or removed.
  (void)::flock(fd.get(), LOCK_EX | LOCK_NB);
  auto fail = [&](int err) {
    ::unlink(name.data());
    fd.reset();
    throw Error::from_errno(err);
  };
  if (::fchmod(fd.get(), mode) != 0) fail(errno);
  if (int err = write_all(fd.get(), data)) fail(err);
  if (::fsync(fd.get()) != 0) fail(errno);
  if (::rename(name.data(), target.c_str()) != 0) fail(errno);
  // The data is on disk (fsync above); closing only gives up the lock.
}

}  // namespace kiv
