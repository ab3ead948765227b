/*
 * Two scoped installers swap file-level globals and restore the previous value when they go, so
 * nested scopes unwind in order. poll_alongside hands the whole call to an installed poll;
 * otherwise it polls a copy of `fds` with the watcher's descriptor appended, copies the results
 * back, tells the watcher, and polls again for the remaining time when only the watcher was ready.
 */
#include "base/poll_alongside.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

namespace kiv {

namespace {
AlongsidePoll installed;
WaitWatcher* watcher = nullptr;
}  // namespace

PollAlongside::PollAlongside(AlongsidePoll poll) : previous_(std::exchange(installed, std::move(poll))) {}

PollAlongside::~PollAlongside() { installed = std::move(previous_); }

WatchWhileWaiting::WatchWhileWaiting(WaitWatcher& w) : previous_(std::exchange(watcher, &w)) {}

WatchWhileWaiting::~WatchWhileWaiting() { watcher = previous_; }

WaitWatcher* wait_watcher() { return watcher; }

int poll_alongside(struct pollfd* fds, nfds_t count, int timeout_ms) {
  if (installed) return installed(fds, count, timeout_ms);
  using Clock = std::chrono::steady_clock;
  // With a negative (endless) timeout the deadline is never consulted, because `left` stays
  // negative.
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
  for (int left = timeout_ms;;) {
    // fd() is asked again on each round, because ready() may change it or leave nothing to watch.
    const int watched = watcher ? watcher->fd() : -1;
    if (watched < 0) return ::poll(fds, count, left);
    std::vector<struct pollfd> all(fds, fds + count);
    all.push_back({watched, POLLIN, 0});
    const int ready = ::poll(all.data(), all.size(), left);
    if (ready <= 0) return ready;
    for (nfds_t i = 0; i < count; ++i) fds[i].revents = all[i].revents;
    if (all.back().revents == 0) return ready;
    watcher->ready();
    // `ready` counted the watcher's entry too: 3 with the watcher ready means 2 of `fds`.
    if (ready > 1) return ready - 1;
    if (timeout_ms >= 0) {
      // The remaining time is rounded up, so 2.3 ms left becomes 3.
      left = static_cast<int>(
          std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count()));
      if (left == 0) return 0;
    }
  }
}

}  // namespace kiv
