#ifdef __linux__
#include "sandbox/seccomp.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <initializer_list>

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

// _IOR('T', 0x2A, struct termios2), whose header clashes with <termios.h>.
constexpr unsigned int kTcgets2 = 0x802c542a;

// Comparisons of one argument, written out: the library's macros are
// compound literals that leave fields to zero. An argument the kernel takes
// as a 32-bit int is compared on its low half alone, whatever the caller
// put in the high one.
scmp_arg_cmp arg_ne(unsigned arg, scmp_datum_t value) { return {arg, SCMP_CMP_NE, value, 0}; }
scmp_arg_cmp arg_masked(unsigned arg, scmp_datum_t mask, scmp_datum_t value) {
  return {arg, SCMP_CMP_MASKED_EQ, mask, value};
}
scmp_arg_cmp low_is(unsigned arg, std::uint32_t value) { return arg_masked(arg, 0xffffffffu, value); }

bool add(scmp_filter_ctx ctx, std::uint32_t action, int nr, std::initializer_list<scmp_arg_cmp> args) {
  return seccomp_rule_add_array(ctx, action, nr, static_cast<unsigned>(args.size()), args.begin()) == 0;
}

// Every 32-bit value outside `allowed` as aligned blocks (a value under a
// mask of its high bits): the library takes one comparison per argument in
// a rule, so "none of these" is written as the blocks that cover the rest.
void blocks_outside(const std::vector<std::uint32_t>& allowed, std::uint64_t prefix, int bits,
                    std::vector<std::pair<std::uint32_t, std::uint32_t>>& out) {
  const std::uint64_t low = prefix << (32 - bits), high = low + (1ull << (32 - bits));
  auto it = std::lower_bound(allowed.begin(), allowed.end(), low);
  if (it == allowed.end() || *it >= high) {
    const auto mask = bits == 0 ? 0u : static_cast<std::uint32_t>(~0ull << (32 - bits));
    out.emplace_back(mask, static_cast<std::uint32_t>(low));
    return;
  }
  if (bits == 32) return;  // an allowed value
  blocks_outside(allowed, prefix * 2, bits + 1, out);
  blocks_outside(allowed, prefix * 2 + 1, bits + 1, out);
}

bool refuse_ioctls_not_allowed(scmp_filter_ctx ctx, std::uint32_t action, int nr) {
  std::vector<std::uint32_t> allowed;
  for (const IoctlRequest& r : ioctl_allow_list()) allowed.push_back(r.request);
  std::sort(allowed.begin(), allowed.end());
  std::vector<std::pair<std::uint32_t, std::uint32_t>> blocks;
  blocks_outside(allowed, 0, 0, blocks);
  for (const auto& [mask, value] : blocks)
    if (!add(ctx, action, nr, {arg_masked(1, mask, value)})) return false;
  return true;
}

bool add_row(scmp_filter_ctx ctx, const Refusal& row, int nr, const Setting& s) {
  const std::uint32_t refuse = SCMP_ACT_ERRNO(static_cast<unsigned>(row.error));
  const bool signals_scoped = s.landlock_abi >= 6;
  switch (row.when) {
    case When::always:
      return add(ctx, refuse, nr, {});
    case When::without_truncate_rights:
      return s.landlock_abi >= 3 || add(ctx, refuse, nr, {});
    case When::flag_set:
      return add(ctx, refuse, nr, {arg_masked(0, row.value, row.value)});
    case When::other_process:
      return add(ctx, refuse, nr, {arg_ne(0, 0)});
    case When::sets_other_process:
      return add(ctx, refuse, nr, {arg_ne(0, 0), arg_ne(2, 0)});
    case When::not_the_caller:
      // Rules of one call are alternatives: another kind of target, or
      // another process of the kind.
      return add(ctx, refuse, nr, {arg_ne(0, row.value)}) && add(ctx, refuse, nr, {arg_ne(1, 0)});
    case When::ioctl_not_allowed:
      return refuse_ioctls_not_allowed(ctx, refuse, nr);
    case When::supervised:
      return add(ctx, SCMP_ACT_NOTIFY, nr, {});
    case When::signal_supervised:
      return signals_scoped || add(ctx, SCMP_ACT_NOTIFY, nr, {});
    case When::owner_supervised:
      return signals_scoped || (add(ctx, SCMP_ACT_NOTIFY, nr, {low_is(1, F_SETOWN)}) &&
                                add(ctx, SCMP_ACT_NOTIFY, nr, {low_is(1, F_SETOWN_EX)}));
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
      // A change of mode writes too, and the file-access confinement does
      // not see it: kiv makes it itself, beneath the folders the child may
      // write (git-lfs sets the mode of its temporary objects, git the modes
      // of a shared repository's new objects), and refuses it elsewhere.
      {"chmod", 90, When::supervised, 0, EPERM, "changes a file's mode"},
      {"fchmod", 91, When::supervised, 0, EPERM, "changes a file's mode"},
      {"fchmodat", 268, When::supervised, 0, EPERM, "changes a file's mode"},
      {"fchmodat2", 452, When::supervised, 0, EPERM, "changes a file's mode"},
      // So do changes of times, which the file-access confinement does not
      // see on a descriptor opened for reading: git sets the times of an
      // object it finds stored already instead of writing it again.
      {"utime", 132, When::supervised, 0, EPERM, "changes a file's times"},
      {"utimes", 235, When::supervised, 0, EPERM, "changes a file's times"},
      {"futimesat", 261, When::supervised, 0, EPERM, "changes a file's times"},
      {"utimensat", 280, When::supervised, 0, EPERM, "changes a file's times"},
      // Owners, attributes and flags are refused: on a descriptor opened
      // for reading the file-access confinement does not see them.
      {"chown", 92, When::always, 0, EPERM, "changes a file's owner"},
      {"fchown", 93, When::always, 0, EPERM, "changes a file's owner"},
      {"lchown", 94, When::always, 0, EPERM, "changes a file's owner"},
      {"fchownat", 260, When::always, 0, EPERM, "changes a file's owner"},
      {"setxattr", 188, When::always, 0, EPERM, "writes extended attributes"},
      {"lsetxattr", 189, When::always, 0, EPERM, "writes extended attributes"},
      {"fsetxattr", 190, When::always, 0, EPERM, "writes extended attributes"},
      {"setxattrat", 463, When::always, 0, EPERM, "writes extended attributes"},
      {"removexattr", 197, When::always, 0, EPERM, "removes extended attributes"},
      {"lremovexattr", 198, When::always, 0, EPERM, "removes extended attributes"},
      {"fremovexattr", 199, When::always, 0, EPERM, "removes extended attributes"},
      {"removexattrat", 466, When::always, 0, EPERM, "removes extended attributes"},
      {"file_setattr", 469, When::always, 0, EPERM, "sets a file's flags"},
      // Without the confinement's truncate right, the filter stands in.
      {"truncate", 76, When::without_truncate_rights, 0, EPERM, "empties files"},
      {"ftruncate", 77, When::without_truncate_rights, 0, EPERM, "empties files"},
      // A deny list of ioctl requests cannot be complete (one sets a file's
      // flags or generation on a descriptor opened for reading, another
      // types into the terminal the user returns to): only the questions
      // of ioctl_allow_list() are let through.
      {"ioctl", 16, When::ioctl_not_allowed, 0, EPERM, "does what no reading program asks"},
      // Where the file-access confinement does not scope signals, kiv
      // delivers them, to the line's own processes only: not to kiv, its
      // keeper or checkpoint process, nor to any other process of the user.
      {"kill", 62, When::signal_supervised, 0, EPERM, "may signal any process of the user"},
      {"tgkill", 234, When::signal_supervised, 0, EPERM, "may signal any process of the user"},
      {"tkill", 200, When::signal_supervised, 0, EPERM, "may signal any process of the user"},
      {"rt_sigqueueinfo", 129, When::signal_supervised, 0, EPERM, "may signal any process of the user"},
      {"rt_tgsigqueueinfo", 297, When::signal_supervised, 0, EPERM, "may signal any process of the user"},
      {"pidfd_send_signal", 424, When::signal_supervised, 0, EPERM, "may signal any process of the user"},
      // A contained line's programs stay in its group, which ends with the
      // line and with kiv (GNU timeout ignores the refusal and stays).
      {"setpgid", 109, When::always, 0, EPERM, "leaves the line's group, or joins one kiv is in"},
      {"setsid", 112, When::always, 0, EPERM, "leaves the line's group and session"},
      {"fcntl", 72, When::owner_supervised, 0, EPERM, "makes the kernel signal any process of the user"},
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
  if (on_x86_64 != __NR_SCMP_ERROR && on_x86_64 != row.number) return failed("编号与 libseccomp 的不符");
  if (row.number < 0) return failed("缺少编号");
  int nr = seccomp_syscall_resolve_name(row.call);
  if (nr != __NR_SCMP_ERROR) return nr;
  // A name the library does not know yet: by number where the number is
  // known to be this architecture's.
  if (seccomp_arch_native() == SCMP_ARCH_X86_64 || row.number >= kSharedNumbersFrom) return row.number;
  return kAbsent;
}

const std::vector<IoctlRequest>& ioctl_allow_list() {
  static const std::vector<IoctlRequest> list = {
      {"TCGETS", TCGETS, "isatty(), tcgetattr()"},
      {"TCGETS2", kTcgets2, "tcgetattr() of newer C libraries"},
      {"TIOCGWINSZ", TIOCGWINSZ, "the terminal's size (ls, less, python)"},
      {"TIOCGPGRP", TIOCGPGRP, "tcgetpgrp() (shells, python)"},
      {"TIOCGSID", TIOCGSID, "tcgetsid()"},
      {"FIONREAD", FIONREAD, "bytes waiting to be read"},
      {"TIOCOUTQ", TIOCOUTQ, "bytes waiting to be written"},
      {"FIONBIO", FIONBIO, "non-blocking mode of the caller's descriptor (libuv)"},
      {"FIOCLEX", FIOCLEX, "close-on-exec of the caller's descriptor"},
      {"FIONCLEX", FIONCLEX, "close-on-exec of the caller's descriptor"},
      {"FIGETBSZ", FIGETBSZ, "a file's block size"},
      {"FS_IOC_GETFLAGS", static_cast<unsigned int>(FS_IOC_GETFLAGS), "a file's flags (lsattr)"},
      {"FS_IOC_GETVERSION", static_cast<unsigned int>(FS_IOC_GETVERSION), "a file's generation (lsattr -v)"},
      {"FS_IOC_FSGETXATTR", static_cast<unsigned int>(FS_IOC_FSGETXATTR), "a file's extended flags"},
      {"FS_IOC_FIEMAP", static_cast<unsigned int>(FS_IOC_FIEMAP), "a file's extents (cp, filefrag)"},
  };
  return list;
}

std::vector<sock_filter> build(const Setting& setting, std::string* cause) {
  auto failed = [&](std::string why) {
    if (cause) *cause = std::move(why);
    return std::vector<sock_filter>{};
  };
  Ctx c{seccomp_init(SCMP_ACT_ALLOW)};
  if (!c.ctx) return failed("seccomp_init 失败");
  for (const Refusal& row : refusals()) {
    int nr = resolve(row, cause);
    if (nr == kUnresolved) return {};
    if (nr == kAbsent) continue;  // not a call of this architecture
    if (!add_row(c.ctx, row, nr, setting)) return failed(std::string("无法拒绝 ") + row.call);
  }

  // libseccomp hands the program out only through a descriptor.
  UniqueFd fd(::memfd_create("kiv-seccomp", MFD_CLOEXEC));
  if (!fd.valid()) return failed("memfd_create 失败");
  std::vector<sock_filter> out;
  if (seccomp_export_bpf(c.ctx, fd.get()) == 0) {
    off_t size = ::lseek(fd.get(), 0, SEEK_END);
    if (size > 0 && size % static_cast<off_t>(sizeof(sock_filter)) == 0 && size < (1 << 20)) {
      out.resize(static_cast<size_t>(size) / sizeof(sock_filter));
      if (::pread(fd.get(), out.data(), static_cast<size_t>(size), 0) != size) out.clear();
    }
  }
  if (out.empty()) return failed("无法导出过滤器");
  return out;
}

KIV_BEFORE_EXEC int load(const sock_fprog& filter, int* listener) noexcept {
  // Without no_new_privs a program started later could gain privileges
  // the filter does not foresee.
  if (::syscall(SYS_prctl, PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1) return EPERM;
  if (listener) {
    *listener = -1;
    long fd = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter);
    if (fd >= 0) {
      *listener = static_cast<int>(fd);
      return 0;
    }
    if (errno != EBUSY) return errno;
  }
  return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0 ? 0 : errno;
}

}  // namespace kiv::sandbox::seccomp
#endif
