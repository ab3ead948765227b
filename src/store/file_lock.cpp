/*
 * Takes an exclusive flock without ever blocking in the kernel: a non-blocking try, then a sleep
 * whose pause doubles from 1 ms up to 50 ms, until the lock is taken, a real error comes back, or
 * the deadline passes.
 */
#include "store/file_lock.h"

#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace kiv {

LockWait lock_exclusive_within(int fd, std::chrono::milliseconds wait) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto deadline = start + wait;
  std::chrono::milliseconds pause{1};
  LockWait result;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      result.taken = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      result.error = errno;
      break;
    }
    const auto now = Clock::now();
    if (now >= deadline) break;
    // The sleep is cut to what is left of the wait: with a 4 ms pause and 3 ms left, it sleeps 3
    // ms and then makes its last try.
    auto step = std::min<std::chrono::nanoseconds>(pause, deadline - now);
    timespec ts{static_cast<time_t>(step.count() / 1000000000), static_cast<long>(step.count() % 1000000000)};
    ::nanosleep(&ts, nullptr);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  result.waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return result;
}

}  // namespace kiv
