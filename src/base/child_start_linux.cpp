// The Linux start of a child, from clone to exec.
//
// The child shares our memory: clone(CLONE_VM | CLONE_VFORK) suspends us
// until it has exec'd or ended, so nothing of ours runs meanwhile. Until
// exec it has every signal blocked (no handler of ours may run in it) and
// makes raw system calls only: no library function that keeps state (not
// even errno's, which is ours; we save it around the start), and no
// sanitizer bookkeeping (every function here is KIV_BEFORE_EXEC). A step
// before exec that a caller gives (BeforeExec) keeps the same rules.
#ifdef __linux__

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>

#include "base/child_setup.h"
#include "base/child_start.h"

namespace kiv::detail {

namespace {

using child_setup::raw;

// Reports the failure of `step` (nullptr: of the start itself) and ends
// the child.
KIV_BEFORE_EXEC int child_failed(StartPlan* plan, const char* step, long err) noexcept {
  plan->step = step;
  plan->error = static_cast<int>(-err);
  raw(SYS_exit_group, 127);
  return 127;
}

// Puts the child in the group the plan asks for: 0, or minus the error.
KIV_BEFORE_EXEC long enter_group(const StartPlan& plan) noexcept {
  switch (plan.group) {
    case ChildGroup::ours:
      return 0;
    case ChildGroup::own:
      return raw(SYS_setsid) < 0 ? -EPERM : 0;
    case ChildGroup::foreground:
      if (long r = raw(SYS_setpgid, 0, 0); r < 0) return r;
      if (plan.terminal < 0) return 0;
      // With SIGTTOU blocked, as it is here, a background group may take the
      // terminal.
      const pid_t self = static_cast<pid_t>(raw(SYS_getpid));
      return raw(SYS_ioctl, plan.terminal, TIOCSPGRP, reinterpret_cast<long>(&self));
  }
  return 0;
}

KIV_BEFORE_EXEC int start_child(void* arg) noexcept {
  auto* plan = static_cast<StartPlan*>(arg);
  if (plan->parent_death_signal != 0) {
    raw(SYS_prctl, PR_SET_PDEATHSIG, plan->parent_death_signal);
    if (raw(SYS_getppid) != plan->parent) return child_failed(plan, nullptr, -ESRCH);  // the parent ended first
  }
  // No handler of the parent may run here: each signal with one takes its
  // default action, as do SIGPIPE and SIGXFSZ; other ignored ones stay
  // ignored.
  child_setup::reset_signal_actions(child_setup::signal_bits({SIGPIPE, SIGXFSZ}));
  for (int target = 0; target < 3; ++target) {
    int from = plan->fds[target];
    if (from < 0) continue;
    long r = from == target ? raw(SYS_fcntl, target, F_SETFD, 0) : raw(SYS_dup3, from, target, 0);
    if (r < 0) return child_failed(plan, nullptr, r);
  }
  if (long r = enter_group(*plan); r < 0) return child_failed(plan, nullptr, r);
  if (plan->cwd)
    if (long r = raw(SYS_chdir, reinterpret_cast<long>(plan->cwd)); r < 0) return child_failed(plan, nullptr, r);
  child_setup::close_from(3, child_setup::Closing::at_exec);
  if (plan->before_exec) {
    const char* step = "before exec";
    if (int e = plan->before_exec->run(&step)) return child_failed(plan, step, -e);
  }
  child_setup::unblock_all_signals();
  long r = raw(SYS_execve, reinterpret_cast<long>(plan->file), reinterpret_cast<long>(plan->argv),
               reinterpret_cast<long>(plan->envp));
  return child_failed(plan, nullptr, r);
}

}  // namespace

// Starts the child without copying our address space: it shares our memory
// and we wait until it has exec'd or failed.
int start_with_plan(StartPlan& plan, pid_t& pid) {
  check_plan(plan);
  constexpr size_t kStack = 64 * 1024;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return errno;
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const int saved_errno = errno;
  pid = ::clone(start_child, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  int clone_error = pid < 0 ? errno : 0;
  errno = saved_errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kStack);
  if (pid < 0) return clone_error;
  if (plan.error != 0) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    return plan.error;
  }
  return 0;
}

}  // namespace kiv::detail

#endif
