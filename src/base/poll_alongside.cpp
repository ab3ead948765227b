#include "base/poll_alongside.h"

#include <utility>

namespace kiv {

namespace {
AlongsidePoll installed;
}  // namespace

PollAlongside::PollAlongside(AlongsidePoll poll) : previous_(std::exchange(installed, std::move(poll))) {}

PollAlongside::~PollAlongside() { installed = std::move(previous_); }

int poll_alongside(struct pollfd* fds, nfds_t count, int timeout_ms) {
  if (installed) return installed(fds, count, timeout_ms);
  return ::poll(fds, count, timeout_ms);
}

}  // namespace kiv
