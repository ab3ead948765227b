#ifdef __linux__
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/fd.h"
#include "sandbox/landlock.h"
#include "sandbox/platform.h"
#include "sandbox/seccomp.h"

namespace kiv::sandbox::platform {

namespace {

// The system call's error number, 0 on success.
// Every argument is passed: prctl refuses stray values in unused ones.
KIV_BEFORE_EXEC int call(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) noexcept {
  return ::syscall(nr, a, b, c, d, e) == 0 ? 0 : errno;
}

// Drops every capability, also for a user running as root: with
// no_new_privs set, no program started later gets them back.
KIV_BEFORE_EXEC int drop_capabilities() noexcept {
  for (long cap = 0; cap < 64; ++cap)
    if (call(SYS_prctl, PR_CAPBSET_DROP, cap) == EINVAL) break;
  call(SYS_prctl, PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2];
  for (auto& d : data) d.effective = d.permitted = d.inheritable = 0;
  return call(SYS_capset, reinterpret_cast<long>(&header), reinterpret_cast<long>(data));
}

class Confinement final : public BeforeExec {
 public:
  Confinement(UniqueFd ruleset, std::vector<sock_filter> filter)
      : ruleset_(std::move(ruleset)), filter_(std::move(filter)) {
    program_.len = static_cast<unsigned short>(filter_.size());
    program_.filter = filter_.data();
  }

  KIV_BEFORE_EXEC int run(const char** step) const noexcept override {
    *step = "no_new_privs";
    if (int err = call(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1)) return err;
    *step = "landlock_restrict_self";
    if (int err = landlock::restrict_self(ruleset_.get())) return err;
    *step = "seccomp";
    if (int err = seccomp::load(program_)) return err;
    *step = "capset";
    return drop_capabilities();
  }

 private:
  UniqueFd ruleset_;
  std::vector<sock_filter> filter_;
  sock_fprog program_{};
};

struct Filter {
  std::vector<sock_filter> program;
  std::string cause;
};

// Built once: the filter depends on nothing but the kernel.
const Filter& filter() {
  static const Filter f = [] {
    Filter out;
    out.program = seccomp::build(landlock::abi(), &out.cause);
    return out;
  }();
  return f;
}

}  // namespace

int file_confinement_version() {
  static const int v = landlock::abi();
  return v;
}

bool available(std::string* why_not) {
  auto no = [&](std::string why) {
    if (why_not) *why_not = std::move(why);
    return false;
  };
  if (file_confinement_version() < 1) return no("内核未提供 Landlock");
  if (::prctl(PR_GET_SECCOMP, 0, 0, 0, 0) < 0) return no(std::string("seccomp 不可用:") + std::strerror(errno));
  if (filter().program.empty()) return no("seccomp 过滤器无法建立:" + filter().cause);
  return true;
}

Prepared prepare(const Grants& grants, std::string* cause) {
  if (!available(cause)) return nullptr;
  UniqueFd fd = landlock::make_ruleset(file_confinement_version(), grants.read, grants.devices, grants.write, grants.list, cause);
  if (!fd.valid()) return nullptr;
  return std::make_shared<const Confinement>(std::move(fd), filter().program);
}

bool attach(SpawnOptions& options, Prepared prepared) {
  options.before_exec = std::move(prepared);
  return true;
}

}  // namespace kiv::sandbox::platform
#endif
