#include "base/platform.h"

#include <cstdlib>
#include <cstring>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

extern char** environ;

namespace kiv {

void erase_env_var(const char* name) {
  const size_t n = std::strlen(name);
  for (char** e = environ; e && *e; ++e) {
    char* entry = *e;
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

}  // namespace kiv
