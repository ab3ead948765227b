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
  int fd = ::openat(dir_fd, name, flags);
  if (fd < 0) return false;
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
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

}  // namespace kiv
