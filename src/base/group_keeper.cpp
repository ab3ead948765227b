#include "base/group_keeper.h"

#include <algorithm>
#include <vector>

#ifdef __linux__

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/child_setup.h"

namespace kiv::group_keeper {

namespace {

// One message to the keeper: keep or release what kill() is given to end
// it, minus the group's id for a group, the pid for a process.
struct Note {
  std::int32_t keep;  // 1 keep, 0 release
  std::int32_t target;
};

// At most this many groups and processes are ended by the keeper; beyond it
// the ones that have ended make room, and a new one past a full table is
// left out.
constexpr int kMaxKept = 4096;

// The keeper: reads notes until its lifeline (our end of the pipe) closes,
// which happens when we end however we end, then ends every group still
// kept. It runs in a forked copy of us, with system calls only.
[[noreturn]] void run_keeper(int lifeline) {
  static pid_t kept[kMaxKept];
  int count = 0;
  for (;;) {
    Note note;
    ssize_t n = ::read(lifeline, &note, sizeof note);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof note)) break;
    if (note.target >= -1 && note.target <= 1) continue;
    pid_t* end = kept + count;
    pid_t* at = std::find(kept, end, note.target);
    if (!note.keep) {
      if (at != end) *at = kept[--count];
      continue;
    }
    if (at != end) continue;
    if (count == kMaxKept) count = static_cast<int>(std::remove_if(kept, end, [](pid_t t) {
                                                      return ::kill(t, 0) != 0 && errno == ESRCH;
                                                    }) - kept);
    if (count < kMaxKept) kept[count++] = note.target;
  }
  for (int i = 0; i < count; ++i) ::kill(kept[i], SIGKILL);
  ::_exit(0);
}

// Starts the keeper as an orphan in a session of its own (no terminal's
// signal reaches it, and we have no child to reap): returns our end of its
// lifeline, or -1 when it could not start.
int start_keeper() {
  int lifeline[2];
  if (::pipe2(lifeline, O_CLOEXEC) != 0) return -1;
  // While we adopt orphans the keeper would come back to us as one.
  int subreaper = 0;
  if (::prctl(PR_GET_CHILD_SUBREAPER, &subreaper) != 0) subreaper = 0;
  if (subreaper) ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  pid_t middle = ::fork();
  if (middle < 0) {
    if (subreaper) ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    ::close(lifeline[0]);
    ::close(lifeline[1]);
    return -1;
  }
  if (middle == 0) {
    ::setsid();
    // Nothing of ours stays open in the keeper but its end of the lifeline
    // (held on 3), and /dev/null as its standard streams: a lifeline of
    // another keeper held here would never close.
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0 || ::dup2(lifeline[0], 3) < 0) ::_exit(127);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null_fd, fd);
    child_setup::close_from(4, child_setup::Closing::now);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU, SIGUSR1, SIGUSR2})
      ::sigaction(sig, &ignore, nullptr);
    child_setup::unblock_all_signals();
    pid_t keeper = ::fork();
    if (keeper == 0) run_keeper(3);
    ::_exit(keeper < 0 ? 127 : 0);
  }
  ::close(lifeline[0]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  if (subreaper) ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ::close(lifeline[1]);
    return -1;
  }
  return lifeline[1];
}

// What we keep: the kill targets of groups and processes and the keeper's
// lifeline; ended with the program (in the process that made it, not in a
// forked copy).
struct Kept {
  pid_t owner = ::getpid();
  int lifeline = -1;
  std::vector<pid_t> targets;

  ~Kept() {
    if (::getpid() == owner) end_all();
  }

  void end_all() {
    for (pid_t t : targets) {
      ::kill(t, SIGKILL);
      send(Note{0, static_cast<std::int32_t>(t)});
    }
    targets.clear();
  }

  bool send(Note note) {
    if (lifeline < 0) return false;
    ssize_t n;
    while ((n = ::write(lifeline, &note, sizeof note)) < 0 && errno == EINTR) {
    }
    return n == static_cast<ssize_t>(sizeof note);
  }

  // A keeper that is gone (killed by someone) is started anew and told
  // every group again.
  void tell(Note note) {
    if (send(note)) return;
    if (lifeline >= 0) ::close(lifeline);
    lifeline = start_keeper();
    for (pid_t t : targets) send(Note{1, t});
    if (!note.keep) send(note);
  }
};

Kept& kept() {
  static Kept k;
  if (k.owner != ::getpid()) {
    // A forked copy of us keeps its own groups, with a keeper of its own.
    if (k.lifeline >= 0) ::close(k.lifeline);
    k.lifeline = -1;
    k.targets.clear();
    k.owner = ::getpid();
  }
  return k;
}

}  // namespace

void prepare() {
  Kept& k = kept();
  if (k.lifeline < 0) k.lifeline = start_keeper();
}

namespace {

void keep_target(pid_t target) {
  Kept& k = kept();
  // Groups and processes that have all ended are dropped as new ones come.
  std::erase_if(k.targets, [&](pid_t t) {
    if (::kill(t, 0) == 0 || errno != ESRCH) return false;
    k.send(Note{0, t});
    return true;
  });
  if (std::find(k.targets.begin(), k.targets.end(), target) != k.targets.end()) return;
  k.targets.push_back(target);
  k.tell(Note{1, static_cast<std::int32_t>(target)});
}

void release_target(pid_t target) {
  Kept& k = kept();
  auto at = std::find(k.targets.begin(), k.targets.end(), target);
  if (at == k.targets.end()) return;
  k.targets.erase(at);
  k.send(Note{0, static_cast<std::int32_t>(target)});
}

}  // namespace

void keep(pid_t group) {
  if (group > 1) keep_target(-group);
}

void release(pid_t group) {
  if (group > 1) release_target(-group);
}

void keep_process(pid_t pid) {
  if (pid > 1) keep_target(pid);
}

void release_process(pid_t pid) {
  if (pid > 1) release_target(pid);
}

void end_all() { kept().end_all(); }

}  // namespace kiv::group_keeper

#else

namespace kiv::group_keeper {

void prepare() {}
void keep(pid_t) {}
void release(pid_t) {}
void keep_process(pid_t) {}
void release_process(pid_t) {}
void end_all() {}

}  // namespace kiv::group_keeper

#endif
