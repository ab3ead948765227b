/*
 * Names the running executable, wipes an environment variable's value in place before removing it,
 * makes the process non-dumpable on Linux, and renames without replacing, choosing each system's
 * own call at compile time.
 */
#include "base/platform.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#include <cstdint>
#else
#include <unistd.h>
#endif
#if defined(__linux__)
#include <sys/prctl.h>
#endif

extern char** environ;

namespace kiv {

std::optional<std::filesystem::path> executable_path() {
#if defined(__APPLE__)
  uint32_t size = 0;
  // The first call, with a size of 0, fails and sets `size` to the length the path needs.
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
  return std::filesystem::path(buf.data());
#else
  std::string buf(256, '\0');
  for (;;) {
    // readlink writes no terminating NUL, and a result that fills the buffer may be cut short, so
    // the buffer doubles (256, 512, …) and the lookup gives up at 65536.
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return std::filesystem::path(buf);
    }
    if (buf.size() >= 65536) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
#endif
}


void erase_env_var(const char* name) {
  const size_t n = std::strlen(name);
  for (char** e = environ; e && *e; ++e) {
    char* entry = *e;
    // Only an exact name followed by '=' matches: for "KEY", the entry "KEYS=x" is skipped because
    // entry[3] is 'S'.
    if (std::strncmp(entry, name, n) != 0 || entry[n] != '=') continue;
    // Through a volatile pointer, so the stores are not dropped as dead.
    volatile char* value = entry + n + 1;
    while (*value) *value++ = '\0';
  }
  ::unsetenv(name);
}

void deny_memory_inspection() {
#if defined(__linux__)
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
#if defined(__linux__)
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
#elif defined(__APPLE__)
  return ::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0 ? 0 : errno;
#else
  // A hard link is made only where nothing is; the old name then goes.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
#endif
}

}  // namespace kiv
