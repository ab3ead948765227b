/*
 * Closes owned descriptors: reset() swaps in another, and close() returns the close error number.
 */
#include "base/fd.h"

#include <unistd.h>

#include <cerrno>

namespace kiv {

void UniqueFd::reset(int fd) {
  int old = std::exchange(fd_, fd);
  if (old >= 0 && old != fd) (void)::close(old);
}

int UniqueFd::close() {
  int fd = release();
  if (fd < 0) return 0;
  return ::close(fd) == 0 ? 0 : errno;
}

}  // namespace kiv
