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

// poll(2), through the installed poll when there is one.
int poll_alongside(struct pollfd* fds, nfds_t count, int timeout_ms);

}  // namespace kiv
