// Waits that let a transfer in flight move on: while the transfer's owner
// has installed its poll, the program's other waits on descriptors (the git
// children of a checkpoint) go through it, so that both advance in one
// thread.
#pragma once

#include <poll.h>

#include <functional>

namespace kiv {

// Polls `fds` like poll(2) and advances whatever the installer carries.
using AlongsidePoll = std::function<int(struct pollfd* fds, nfds_t count, int timeout_ms)>;

// Installs `poll` for the scope.
class PollAlongside {
 public:
  explicit PollAlongside(AlongsidePoll poll);
  ~PollAlongside();
  PollAlongside(const PollAlongside&) = delete;
  PollAlongside& operator=(const PollAlongside&) = delete;

 private:
  AlongsidePoll previous_;
};

// Something the program notices while it waits on other things: every wait
// that goes through poll_alongside (and the gateway's transfer) watches
// fd() as well and calls ready() once it is readable.
class WaitWatcher {
 public:
  virtual ~WaitWatcher() = default;
  // The descriptor to watch for reading; -1 when there is nothing (more).
  virtual int fd() const = 0;
  // Called once fd() is readable; never throws.
  virtual void ready() noexcept = 0;
};

// Installs `watcher` for the scope.
class WatchWhileWaiting {
 public:
  explicit WatchWhileWaiting(WaitWatcher& watcher);
  ~WatchWhileWaiting();
  WatchWhileWaiting(const WatchWhileWaiting&) = delete;
  WatchWhileWaiting& operator=(const WatchWhileWaiting&) = delete;

 private:
  WaitWatcher* previous_;
};

// The installed watcher, or nullptr.
WaitWatcher* wait_watcher();

// poll(2), through the installed poll when there is one; otherwise the
// installed watcher is watched too (and told), and the answer is about
// `fds` alone, after as much of `timeout_ms` as one of them needed.
int poll_alongside(struct pollfd* fds, nfds_t count, int timeout_ms);

}  // namespace kiv
