#include "store/stale_temps.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "base/error.h"
#include "base/fd.h"
#include "base/git_index.h"
#include "base/io.h"
#include "base/paths.h"

namespace kiv {

namespace fs = std::filesystem;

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
    const bool is_dir = S_ISDIR(st.st_mode);
    if (!is_dir && !S_ISREG(st.st_mode)) continue;
    if (!process_is_gone(*owner) || !unlocked(dir_fd, entry->d_name, is_dir)) continue;
    if (keep && keep(name)) continue;
    std::error_code ec;
    if (is_dir)
      fs::remove_all(dir / std::string(name), ec);
    else
      ::unlinkat(dir_fd, entry->d_name, 0);
  }
}

std::optional<pid_t> replacement_temp_owner(std::string_view name) { return own_temp_owner(name); }

void remove_stale_replacement_temps(const fs::path& dir_path, const fs::path& real_dir) {
  remove_stale_temps(dir_path, replacement_temp_owner,
                     [&](std::string_view name) { return git_index_may_list(real_dir, name); });
}

void write_file_replacing(const fs::path& path, std::string_view data, unsigned mode) {
  // Follow symbolic links (dangling ones too) so that the link stays and its
  // target is written.
  fs::path target = follow_last_links(path);
  fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  remove_stale_replacement_temps(dir, dir);
  std::string name;
  UniqueFd fd = create_own_temp(AT_FDCWD, (dir / target.filename()).native(), name);
  if (!fd.valid()) throw Error::from_errno(errno);
  auto fail = [&](int err) {
    ::unlink(name.c_str());
    fd.reset();
    throw Error::from_errno(err);
  };
  if (::fchmod(fd.get(), mode) != 0) fail(errno);
  if (int err = write_all(fd.get(), data)) fail(err);
  if (::fsync(fd.get()) != 0) fail(errno);
  if (::rename(name.c_str(), target.c_str()) != 0) fail(errno);
  // The data is on disk (fsync above); closing only gives up the lock.
}

}  // namespace kiv
