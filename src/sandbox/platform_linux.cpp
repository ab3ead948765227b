#ifdef __linux__
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "sandbox/landlock.h"
#include "sandbox/platform.h"
#include "sandbox/seccomp.h"

namespace kiv::sandbox::platform {

namespace {

struct Prepared {
  Prepared() = default;
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;
  ~Prepared() {
    if (ruleset >= 0) ::close(ruleset);
  }
  int ruleset = -1;
  std::vector<sock_filter> filter;
  sock_fprog program{};
};

// Built once: the filter depends on nothing but the kernel.
const std::vector<sock_filter>& filter() {
  static const std::vector<sock_filter> f = seccomp::build(landlock::abi());
  return f;
}

// Drops every capability, also for a user running as root: with
// no_new_privs set, no program started later gets them back.
int drop_capabilities() noexcept {
  for (int cap = 0; cap < 64; ++cap)
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno == EINVAL) break;
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capset, &header, data) != 0) return errno;
  return 0;
}

}  // namespace

int file_confinement_version() {
  static const int v = landlock::abi();
  return v;
}

bool available() {
  if (file_confinement_version() < 1) return false;
  if (::prctl(PR_GET_SECCOMP, 0, 0, 0, 0) < 0) return false;
  return !filter().empty();
}

std::shared_ptr<const void> prepare(const Grants& grants) {
  if (!available()) return nullptr;
  int fd = landlock::make_ruleset(file_confinement_version(), grants.read, grants.devices, grants.write);
  if (fd < 0) return nullptr;
  auto p = std::make_shared<Prepared>();
  p->ruleset = fd;
  p->filter = filter();
  p->program.len = static_cast<unsigned short>(p->filter.size());
  p->program.filter = p->filter.data();
  return p;
}

int apply(const void* prepared) noexcept {
  const auto* p = static_cast<const Prepared*>(prepared);
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (int err = landlock::restrict_self(p->ruleset)) return err;
  if (int err = seccomp::load(p->program)) return err;
  return drop_capabilities();
}

}  // namespace kiv::sandbox::platform
#endif
