#include "base/child_setup.h"

#ifdef __linux__

#include <linux/close_range.h>
#include <sys/resource.h>

namespace kiv::child_setup {

namespace {

// The kernel's sigaction as far as every architecture shares it: all zero
// is the default action with nothing blocked.
struct KernelSigaction {
  unsigned long words[4];
};
const KernelSigaction kDefaultAction{};

}  // namespace

KIV_BEFORE_EXEC void reset_signal_actions(KernelSigset to_default) noexcept {
  for (int sig = 1; sig < _NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    KernelSigaction old;
    if (raw(SYS_rt_sigaction, sig, 0, reinterpret_cast<long>(&old), kKernelSigsetBytes) != 0) continue;
    const auto handler = old.words[0];
    if (handler == reinterpret_cast<unsigned long>(SIG_DFL)) continue;
    const bool ignored = handler == reinterpret_cast<unsigned long>(SIG_IGN);
    if (!ignored || (to_default & signal_bits({sig})))
      raw(SYS_rt_sigaction, sig, reinterpret_cast<long>(&kDefaultAction), 0, kKernelSigsetBytes);
  }
}

KIV_BEFORE_EXEC void unblock_all_signals() noexcept {
  const KernelSigset none = 0;
  raw(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, kKernelSigsetBytes);
}

KIV_BEFORE_EXEC void close_from(int first, Closing when) noexcept {
  const bool now = when == Closing::now;
  if (raw(SYS_close_range, first, ~0u, now ? 0 : CLOSE_RANGE_CLOEXEC) == 0) return;
  auto end = [now](long fd) {
    if (now)
      raw(SYS_close, fd);
    else
      raw(SYS_fcntl, fd, F_SETFD, FD_CLOEXEC);
  };
  bool listed = for_each_numbered_entry("/proc/self/fd", [&](long fd, long folder) {
    if (fd >= first && fd != folder) end(fd);
    return true;
  });
  if (listed) return;
  struct rlimit limit;
  long top = raw(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, reinterpret_cast<long>(&limit)) == 0 &&
                     limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < (1u << 20)
                 ? static_cast<long>(limit.rlim_cur)
                 : 1L << 20;
  for (long fd = first; fd < top; ++fd) end(fd);
}

}  // namespace kiv::child_setup

#endif
