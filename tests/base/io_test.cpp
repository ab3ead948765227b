/*
 * Tests write_all, which gives 0 on success or the errno of a failed write. One case forks a
 * writer into a pipe that the parent drains. The other writes to a read-only descriptor.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/io.h"

namespace kiv {
namespace {

TEST(WriteAll, WritesEverythingThroughAFullPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // More than a pipe holds: the reader drains it while the writer waits.
  const std::string data(1 << 20, 'x');
  std::string got;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    ::_exit(write_all(fds[1], data) == 0 ? 0 : 1);
  }
  ::close(fds[1]);
  char buf[65536];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    // A read cut off by a signal is retried; any other failure fails the assertion.
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(got, data);
}

TEST(WriteAll, ReportsTheSystemError) {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Empty data gives 0 even on a descriptor that refuses writes.
  EXPECT_EQ(write_all(fd, "x"), EBADF);
  EXPECT_EQ(write_all(fd, ""), 0);
  ::close(fd);
}

}  // namespace
}  // namespace kiv
