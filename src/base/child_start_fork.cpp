// The start of a child where clone is not to be had: fork and exec; a
// failure comes back through a close-on-exec pipe.
#ifndef __linux__

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/child_start.h"

namespace kiv::detail {

int start_with_plan(StartPlan& plan, pid_t& pid) {
  check_plan(plan);
  int report[2];
  if (::pipe(report) != 0) return errno;
  // Close-on-exec on both ends: a successful exec closes the child's write end, so the parent's
  // read sees end of file.
  for (int fd : report) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  // The child runs with every signal blocked until exec.
  sigset_t all, old;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, &old);
  pid = ::fork();
  if (pid != 0) ::sigprocmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return e;
  }
  if (pid == 0) {
    auto fail = [&](int e) {
      while (::write(report[1], &e, sizeof e) < 0 && errno == EINTR) {
      }
      ::_exit(127);
    };
    for (int target = 0; target < 3; ++target) {
      if (plan.fds[target] < 0) continue;
      // A descriptor already in place only loses close-on-exec, so it stays open across exec.
      if (plan.fds[target] == target) {
        ::fcntl(target, F_SETFD, 0);
      } else if (::dup2(plan.fds[target], target) < 0) {
        fail(errno);
      }
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    ::sigaction(SIGXFSZ, &dfl, nullptr);
    if (plan.group == ChildGroup::own && ::setsid() < 0) fail(errno);
    if (plan.group == ChildGroup::foreground) {
      if (::setpgid(0, 0) != 0) fail(errno);
      if (plan.terminal >= 0 && ::tcsetpgrp(plan.terminal, ::getpid()) != 0) fail(errno);
    }
    if (plan.cwd && ::chdir(plan.cwd) != 0) fail(errno);
    // Marks each descriptor from 3 up to the system limit close-on-exec, skipping the report pipe.
    for (int fd = 3, top = static_cast<int>(::sysconf(_SC_OPEN_MAX)); fd < top; ++fd)
      if (fd != report[1]) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (plan.before_exec) {
      const char* step = "before exec";
      if (int e = plan.before_exec->run(&step)) fail(e);
    }
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    ::execve(plan.file, plan.argv, plan.envp);
    fail(errno);
  }
  ::close(report[1]);
  int child_err = 0;
  ssize_t n;
  while ((n = ::read(report[0], &child_err, sizeof child_err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  // A whole int means the child reported an error instead of exec'ing; it is reaped here so no
  // zombie stays, and pid becomes -1.
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    plan.error = child_err;
    plan.step = plan.before_exec ? "before exec" : nullptr;
    return child_err;
  }
  // Zero bytes read: the exec succeeded.
  return 0;
}

}  // namespace kiv::detail

#endif
