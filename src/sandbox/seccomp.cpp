#ifdef __linux__
#include "sandbox/seccomp.h"

#include <linux/seccomp.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace kiv::sandbox::seccomp {

namespace {

struct Ctx {
  scmp_filter_ctx ctx;
  ~Ctx() {
    if (ctx) seccomp_release(ctx);
  }
};

bool refuse(scmp_filter_ctx ctx, const char* name, int err) {
  int nr = seccomp_syscall_resolve_name(name);
  if (nr == __NR_SCMP_ERROR) return true;  // not a call of this architecture
  return seccomp_rule_add(ctx, SCMP_ACT_ERRNO(static_cast<unsigned>(err)), nr, 0) == 0;
}

}  // namespace

std::vector<sock_filter> build(int landlock_abi) {
  Ctx c{seccomp_init(SCMP_ACT_ALLOW)};
  if (!c.ctx) return {};
  bool ok = true;
  // Network and local sockets: refused like a policy refusal, which the
  // C library's name lookups take as "no daemon" and fall back.
  for (const char* name : {"socket", "socketpair"}) ok = ok && refuse(c.ctx, name, EACCES);
  // io_uring would do the refused calls out of the filter's sight.
  for (const char* name : {"io_uring_setup", "io_uring_enter", "io_uring_register"})
    ok = ok && refuse(c.ctx, name, ENOSYS);
  for (const char* name : {"ptrace", "process_vm_readv", "process_vm_writev", "setns", "keyctl", "add_key",
                           "request_key", "bpf", "perf_event_open", "userfaultfd", "kcmp", "pidfd_getfd",
                           // A change of modes, owners, times or attributes writes too.
                           "chmod", "fchmod", "fchmodat", "fchmodat2", "chown", "fchown", "lchown", "fchownat",
                           "utime", "utimes", "futimesat", "utimensat", "setxattr", "lsetxattr", "fsetxattr",
                           "removexattr", "lremovexattr", "fremovexattr",
                           // Privileged calls, for a user running as root.
                           "mount", "umount2", "pivot_root", "chroot", "init_module", "finit_module",
                           "delete_module", "kexec_load", "kexec_file_load", "reboot", "swapon", "swapoff",
                           "iopl", "ioperm", "acct", "sethostname", "setdomainname", "settimeofday",
                           "clock_settime", "clock_adjtime", "adjtimex", "fanotify_init", "open_by_handle_at",
                           "name_to_handle_at", "quotactl", "quotactl_fd", "syslog", "vhangup", "mknod",
                           "mknodat"})
    ok = ok && refuse(c.ctx, name, EPERM);
  if (landlock_abi < 3)
    for (const char* name : {"truncate", "ftruncate"}) ok = ok && refuse(c.ctx, name, EPERM);
  // New user namespaces: through unshare and clone by their flag; clone3
  // passes its flags in memory the filter cannot read, so it is reported
  // missing and the C library falls back to clone.
  ok = ok &&
       seccomp_rule_add(c.ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(unshare), 1,
                        SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_NEWUSER, CLONE_NEWUSER)) == 0 &&
       seccomp_rule_add(c.ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1,
                        SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_NEWUSER, CLONE_NEWUSER)) == 0 &&
       refuse(c.ctx, "clone3", ENOSYS);
  // Typing into the terminal the user returns to.
  for (unsigned long request : {static_cast<unsigned long>(TIOCSTI), static_cast<unsigned long>(TIOCLINUX)})
    ok = ok && seccomp_rule_add(c.ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(ioctl), 1,
                                SCMP_A1(SCMP_CMP_MASKED_EQ, 0xffffffffu, request)) == 0;
  if (!ok) return {};

  // libseccomp hands the program out only through a descriptor.
  int fd = ::memfd_create("kiv-seccomp", MFD_CLOEXEC);
  if (fd < 0) return {};
  std::vector<sock_filter> out;
  if (seccomp_export_bpf(c.ctx, fd) == 0) {
    off_t size = ::lseek(fd, 0, SEEK_END);
    if (size > 0 && size % static_cast<off_t>(sizeof(sock_filter)) == 0 && size < (1 << 20)) {
      out.resize(static_cast<size_t>(size) / sizeof(sock_filter));
      if (::pread(fd, out.data(), static_cast<size_t>(size), 0) != size) out.clear();
    }
  }
  ::close(fd);
  return out;
}

int load(const sock_fprog& filter) noexcept {
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) != 0) return errno;
  return 0;
}

}  // namespace kiv::sandbox::seccomp
#endif
