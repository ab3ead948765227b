/*
 * Raw system-call steps a child takes before exec on Linux: resetting signal actions, unblocking
 * signals, closing or marking descriptors, and reading a process's parent and group from /proc.
 */
#include "base/child_setup.h"

#ifdef __linux__

#include <linux/close_range.h>
#include <sys/resource.h>

#include <string_view>

namespace kiv::child_setup {

namespace {

// The kernel's sigaction as far as every architecture shares it: all zero
// is the default action with nothing blocked.
struct KernelSigaction {
  unsigned long words[4];
};
// Passed as the new action to rt_sigaction to set the default handler with an empty mask and no
// flags.
const KernelSigaction kDefaultAction{};

}  // namespace

KIV_BEFORE_EXEC void reset_signal_actions(KernelSigset to_default) noexcept {
  for (int sig = 1; sig < _NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    KernelSigaction old;
    // A null new action only reads the current one; a signal whose action cannot be read is left
    // as it is.
    if (raw(SYS_rt_sigaction, sig, 0, reinterpret_cast<long>(&old), kKernelSigsetBytes) != 0) continue;
    const auto handler = old.words[0];
    if (handler == reinterpret_cast<unsigned long>(SIG_DFL)) continue;
    const bool ignored = handler == reinterpret_cast<unsigned long>(SIG_IGN);
    // A real handler is always reset; an ignored signal only when it is in to_default.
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
  // With CLOSE_RANGE_CLOEXEC the range is marked rather than closed; any failure, such as a kernel
  // without close_range, falls through to the slower paths.
  if (raw(SYS_close_range, first, ~0u, now ? 0 : CLOSE_RANGE_CLOEXEC) == 0) return;
  auto end = [now](long fd) {
    if (now)
      raw(SYS_close, fd);
    else
      raw(SYS_fcntl, fd, F_SETFD, FD_CLOEXEC);
  };
  bool listed = for_each_numbered_entry("/proc/self/fd", [&](long fd, long folder) {
    // Skips the walk's own directory descriptor, which the walk still reads from.
    if (fd >= first && fd != folder) end(fd);
    return true;
  });
  if (listed) return;
  struct rlimit limit;
  // The loop bound is the soft descriptor limit when it is finite and below 2^20, else 2^20.
  long top = raw(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, reinterpret_cast<long>(&limit)) == 0 &&
                     limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < (1u << 20)
                 ? static_cast<long>(limit.rlim_cur)
                 : 1L << 20;
  for (long fd = first; fd < top; ++fd) end(fd);
}

namespace {

// Appends the decimal `n` to `out` at `len`.
void put_number(char* out, size_t& len, long n) {
  char digits[24];
  size_t k = 0;
  do {
    digits[k++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0);
  while (k > 0) out[len++] = digits[--k];
}

}  // namespace

bool parent_and_group(pid_t pid, long& ppid, long& pgrp) {
  char path[48] = "/proc/";
  size_t len = 6;
  put_number(path, len, pid);
  // "/proc/", at most ten digits and "/stat" stay well inside the 48-byte path.
  for (char c : std::string_view("/stat")) path[len++] = c;
  path[len] = '\0';
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // "pid (name) state ppid pgrp ...": the name may hold anything, so the
  // fields are read after its last ')'.
  char* close = nullptr;
  for (char* c = buf; *c; ++c)
    if (*c == ')') close = c;
  if (!close) return false;
  long fields[2] = {0, 0};
  int field = -1;
  bool in_number = false;
  // Field 0 is the state letter, 1 the parent and 2 the group; the loop ends once a fourth field
  // starts.
  for (char* c = close + 1; *c && field <= 2; ++c) {
    if (*c == ' ') {
      in_number = false;
      continue;
    }
    if (!in_number) {
      ++field;
      in_number = true;
      if (field == 0) continue;  // the state letter
    }
    if (field >= 1 && field <= 2 && *c >= '0' && *c <= '9') fields[field - 1] = fields[field - 1] * 10 + (*c - '0');
  }
  ppid = fields[0];
  pgrp = fields[1];
  // True only once the group's field has begun: ") S 1 1234 ..." gives ppid 1 and pgrp 1234.
  return field >= 2;
}

}  // namespace kiv::child_setup

#endif
