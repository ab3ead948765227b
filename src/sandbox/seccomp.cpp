#ifdef __linux__
#include "sandbox/seccomp.h"

#include <linux/fs.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"

namespace kiv::sandbox::seccomp {

namespace {

struct Ctx {
  scmp_filter_ctx ctx;
  ~Ctx() {
    if (ctx) seccomp_release(ctx);
  }
};

// The I/O priority "which" that names one process (linux/ioprio.h).
constexpr unsigned long kIoprioWhoProcess = 1;

bool add(scmp_filter_ctx ctx, int nr, int err, unsigned count, const scmp_arg_cmp* args) {
  return seccomp_rule_add_array(ctx, SCMP_ACT_ERRNO(static_cast<unsigned>(err)), nr, count, args) == 0;
}

bool add_row(scmp_filter_ctx ctx, const Refusal& row, int nr, int landlock_abi) {
  switch (row.when) {
    case When::always:
      return add(ctx, nr, row.error, 0, nullptr);
    case When::without_truncate_rights:
      return landlock_abi >= 3 || add(ctx, nr, row.error, 0, nullptr);
    case When::flag_set: {
      scmp_arg_cmp a[] = {SCMP_A0_64(SCMP_CMP_MASKED_EQ, row.value, row.value)};
      return add(ctx, nr, row.error, 1, a);
    }
    case When::other_process: {
      scmp_arg_cmp a[] = {SCMP_A0_32(SCMP_CMP_NE, 0)};
      return add(ctx, nr, row.error, 1, a);
    }
    case When::sets_other_process: {
      scmp_arg_cmp a[] = {SCMP_A0_32(SCMP_CMP_NE, 0), SCMP_A2_64(SCMP_CMP_NE, 0)};
      return add(ctx, nr, row.error, 2, a);
    }
    case When::not_the_caller: {
      // Rules of one call are alternatives: another kind of target, or
      // another process of the kind.
      scmp_arg_cmp kind[] = {SCMP_A0_32(SCMP_CMP_NE, static_cast<uint32_t>(row.value))};
      scmp_arg_cmp who[] = {SCMP_A1_32(SCMP_CMP_NE, 0)};
      return add(ctx, nr, row.error, 1, kind) && add(ctx, nr, row.error, 1, who);
    }
    case When::ioctl_request: {
      scmp_arg_cmp a[] = {SCMP_A1_64(SCMP_CMP_MASKED_EQ, 0xffffffffu, row.value)};
      return add(ctx, nr, row.error, 1, a);
    }
  }
  return false;
}

}  // namespace

// Numbers are those of x86-64; calls from 424 on have the same number on
// every architecture.
const std::vector<Refusal>& refusals() {
  static const std::vector<Refusal> table = {
      // Network and local sockets: refused like a policy refusal, which the
      // C library's name lookups take as "no daemon" and fall back.
      {"socket", 41, When::always, 0, EACCES, "no socket of any family"},
      {"socketpair", 53, When::always, 0, EACCES, "no socket of any family"},
      // io_uring would do the refused calls out of the filter's sight.
      {"io_uring_setup", 425, When::always, 0, ENOSYS, "works out of the filter's sight"},
      {"io_uring_enter", 426, When::always, 0, ENOSYS, "works out of the filter's sight"},
      {"io_uring_register", 427, When::always, 0, ENOSYS, "works out of the filter's sight"},
      {"ptrace", 101, When::always, 0, EPERM, "reads and writes other processes"},
      {"process_vm_readv", 310, When::always, 0, EPERM, "reads other processes"},
      {"process_vm_writev", 311, When::always, 0, EPERM, "writes other processes"},
      {"kcmp", 312, When::always, 0, EPERM, "looks into other processes"},
      {"pidfd_getfd", 438, When::always, 0, EPERM, "takes descriptors of other processes"},
      {"setns", 308, When::always, 0, EPERM, "enters other namespaces"},
      // New user namespaces: through unshare and clone by their flag; clone3
      // passes its flags in memory the filter cannot read, so it is reported
      // missing and the C library falls back to clone.
      {"unshare", 272, When::flag_set, CLONE_NEWUSER, EPERM, "a new user namespace grants capabilities"},
      {"clone", 56, When::flag_set, CLONE_NEWUSER, EPERM, "a new user namespace grants capabilities"},
      {"clone3", 435, When::always, 0, ENOSYS, "its flags lie beyond the filter's sight"},
      {"keyctl", 250, When::always, 0, EPERM, "reaches the user's keys"},
      {"add_key", 248, When::always, 0, EPERM, "reaches the user's keys"},
      {"request_key", 249, When::always, 0, EPERM, "reaches the user's keys"},
      {"bpf", 321, When::always, 0, EPERM, "loads programs into the kernel"},
      {"perf_event_open", 298, When::always, 0, EPERM, "observes other processes"},
      {"userfaultfd", 323, When::always, 0, EPERM, "stalls the kernel at will"},
      // Limits, priorities and placement of other processes: kiv's own file
      // size limit set to 0 loses its records.
      {"prlimit64", 302, When::sets_other_process, 0, EPERM, "sets limits of other processes"},
      {"setpriority", 141, When::not_the_caller, PRIO_PROCESS, EPERM, "sets priorities of other processes"},
      {"ioprio_set", 251, When::not_the_caller, kIoprioWhoProcess, EPERM, "sets priorities of other processes"},
      {"sched_setparam", 142, When::other_process, 0, EPERM, "schedules other processes"},
      {"sched_setscheduler", 144, When::other_process, 0, EPERM, "schedules other processes"},
      {"sched_setaffinity", 203, When::other_process, 0, EPERM, "schedules other processes"},
      {"sched_setattr", 314, When::other_process, 0, EPERM, "schedules other processes"},
      // A change of modes, owners, times, attributes or flags writes too,
      // and the file-access confinement does not see it on a descriptor
      // opened for reading.
      {"chmod", 90, When::always, 0, EPERM, "changes a file's mode"},
      {"fchmod", 91, When::always, 0, EPERM, "changes a file's mode"},
      {"fchmodat", 268, When::always, 0, EPERM, "changes a file's mode"},
      {"fchmodat2", 452, When::always, 0, EPERM, "changes a file's mode"},
      {"chown", 92, When::always, 0, EPERM, "changes a file's owner"},
      {"fchown", 93, When::always, 0, EPERM, "changes a file's owner"},
      {"lchown", 94, When::always, 0, EPERM, "changes a file's owner"},
      {"fchownat", 260, When::always, 0, EPERM, "changes a file's owner"},
      {"utime", 132, When::always, 0, EPERM, "changes a file's times"},
      {"utimes", 235, When::always, 0, EPERM, "changes a file's times"},
      {"futimesat", 261, When::always, 0, EPERM, "changes a file's times"},
      {"utimensat", 280, When::always, 0, EPERM, "changes a file's times"},
      {"setxattr", 188, When::always, 0, EPERM, "writes extended attributes"},
      {"lsetxattr", 189, When::always, 0, EPERM, "writes extended attributes"},
      {"fsetxattr", 190, When::always, 0, EPERM, "writes extended attributes"},
      {"setxattrat", 463, When::always, 0, EPERM, "writes extended attributes"},
      {"removexattr", 197, When::always, 0, EPERM, "removes extended attributes"},
      {"lremovexattr", 198, When::always, 0, EPERM, "removes extended attributes"},
      {"fremovexattr", 199, When::always, 0, EPERM, "removes extended attributes"},
      {"removexattrat", 466, When::always, 0, EPERM, "removes extended attributes"},
      {"file_setattr", 469, When::always, 0, EPERM, "sets a file's flags"},
      {"ioctl", 16, When::ioctl_request, FS_IOC_SETFLAGS, EPERM, "sets a file's flags"},
      {"ioctl", 16, When::ioctl_request, FS_IOC_FSSETXATTR, EPERM, "sets a file's flags"},
      // Without the confinement's truncate right, the filter stands in.
      {"truncate", 76, When::without_truncate_rights, 0, EPERM, "empties files"},
      {"ftruncate", 77, When::without_truncate_rights, 0, EPERM, "empties files"},
      // Typing into the terminal the user returns to.
      {"ioctl", 16, When::ioctl_request, TIOCSTI, EPERM, "types into the terminal"},
      {"ioctl", 16, When::ioctl_request, TIOCLINUX, EPERM, "types into the terminal"},
      // Privileged calls, for a user running as root.
      {"mount", 165, When::always, 0, EPERM, "privileged"},
      {"umount2", 166, When::always, 0, EPERM, "privileged"},
      {"pivot_root", 155, When::always, 0, EPERM, "privileged"},
      {"chroot", 161, When::always, 0, EPERM, "privileged"},
      {"init_module", 175, When::always, 0, EPERM, "privileged"},
      {"finit_module", 313, When::always, 0, EPERM, "privileged"},
      {"delete_module", 176, When::always, 0, EPERM, "privileged"},
      {"kexec_load", 246, When::always, 0, EPERM, "privileged"},
      {"kexec_file_load", 320, When::always, 0, EPERM, "privileged"},
      {"reboot", 169, When::always, 0, EPERM, "privileged"},
      {"swapon", 167, When::always, 0, EPERM, "privileged"},
      {"swapoff", 168, When::always, 0, EPERM, "privileged"},
      {"iopl", 172, When::always, 0, EPERM, "privileged"},
      {"ioperm", 173, When::always, 0, EPERM, "privileged"},
      {"acct", 163, When::always, 0, EPERM, "privileged"},
      {"sethostname", 170, When::always, 0, EPERM, "privileged"},
      {"setdomainname", 171, When::always, 0, EPERM, "privileged"},
      {"settimeofday", 164, When::always, 0, EPERM, "privileged"},
      {"clock_settime", 227, When::always, 0, EPERM, "privileged"},
      {"clock_adjtime", 305, When::always, 0, EPERM, "privileged"},
      {"adjtimex", 159, When::always, 0, EPERM, "privileged"},
      {"fanotify_init", 300, When::always, 0, EPERM, "privileged"},
      {"open_by_handle_at", 304, When::always, 0, EPERM, "privileged"},
      {"name_to_handle_at", 303, When::always, 0, EPERM, "privileged"},
      {"quotactl", 179, When::always, 0, EPERM, "privileged"},
      {"quotactl_fd", 443, When::always, 0, EPERM, "privileged"},
      {"syslog", 103, When::always, 0, EPERM, "privileged"},
      {"vhangup", 153, When::always, 0, EPERM, "privileged"},
      {"mknod", 133, When::always, 0, EPERM, "privileged"},
      {"mknodat", 259, When::always, 0, EPERM, "privileged"},
  };
  return table;
}

int resolve(const Refusal& row, std::string* cause) {
  auto failed = [&](const char* why) {
    if (cause) *cause = std::string(row.call) + ": " + why;
    return kUnresolved;
  };
  // The table's number must be the call's on x86-64, where the library
  // knows it.
  int on_x86_64 = seccomp_syscall_resolve_name_arch(SCMP_ARCH_X86_64, row.call);
  if (on_x86_64 != __NR_SCMP_ERROR && on_x86_64 != row.number) return failed("number differs from the library's");
  if (row.number < 0) return failed("no number");
  int nr = seccomp_syscall_resolve_name(row.call);
  if (nr != __NR_SCMP_ERROR) return nr;
  // A name the library does not know yet: by number where the number is
  // known to be this architecture's.
  if (seccomp_arch_native() == SCMP_ARCH_X86_64 || row.number >= kSharedNumbersFrom) return row.number;
  return kAbsent;
}

std::vector<sock_filter> build(int landlock_abi, std::string* cause) {
  auto failed = [&](std::string why) {
    if (cause) *cause = std::move(why);
    return std::vector<sock_filter>{};
  };
  Ctx c{seccomp_init(SCMP_ACT_ALLOW)};
  if (!c.ctx) return failed("seccomp_init failed");
  for (const Refusal& row : refusals()) {
    int nr = resolve(row, cause);
    if (nr == kUnresolved) return {};
    if (nr == kAbsent) continue;  // not a call of this architecture
    if (!add_row(c.ctx, row, nr, landlock_abi)) return failed(std::string("cannot refuse ") + row.call);
  }

  // libseccomp hands the program out only through a descriptor.
  UniqueFd fd(::memfd_create("kiv-seccomp", MFD_CLOEXEC));
  if (!fd.valid()) return failed("memfd_create failed");
  std::vector<sock_filter> out;
  if (seccomp_export_bpf(c.ctx, fd.get()) == 0) {
    off_t size = ::lseek(fd.get(), 0, SEEK_END);
    if (size > 0 && size % static_cast<off_t>(sizeof(sock_filter)) == 0 && size < (1 << 20)) {
      out.resize(static_cast<size_t>(size) / sizeof(sock_filter));
      if (::pread(fd.get(), out.data(), static_cast<size_t>(size), 0) != size) out.clear();
    }
  }
  if (out.empty()) return failed("the filter could not be exported");
  return out;
}

KIV_BEFORE_EXEC int load(const sock_fprog& filter) noexcept {
  return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0 ? 0 : errno;
}

}  // namespace kiv::sandbox::seccomp
#endif
