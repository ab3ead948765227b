// An exclusive lock on an open file that is waited for only so long: a run
// stopped while it holds one (Ctrl-Z, SIGSTOP, a debugger) must not stop
// every other run that writes the same file.
#pragma once

#include <chrono>

namespace kiv {

struct LockWait {
  bool taken = false;
  // The system's error when the lock could not be asked for at all (0 when
  // it was taken or the wait ran out).
  int error = 0;
  // How long it was waited for.
  std::chrono::milliseconds waited{0};
};

// Takes an exclusive flock on `fd`, trying again with growing pauses (up to
// 50 ms) until `wait` has passed. A wait of 0 tries once.
LockWait lock_exclusive_within(int fd, std::chrono::milliseconds wait);

}  // namespace kiv
