#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <optional>
#include <vector>

#include "base/check.h"
#include "base/child_setup.h"
#include "base/child_start.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/group_keeper.h"

extern char** environ;

namespace kiv {

namespace {

// Our gateway key is never passed on to programs we start.
constexpr const char* kPrivateEnv[] = {"KIV_API_KEY"};

}  // namespace

std::vector<std::string> child_environment(const SpawnOptions& o) {
  std::vector<std::string> env;
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  auto dropped = [&](std::string_view name) {
    for (const char* p : kPrivateEnv)
      if (name == p) return true;
    for (const auto& u : o.unset_env)
      if (name == u) return true;
    for (const auto& [k, v] : o.set_env)
      if (name == k) return true;
    return false;
  };
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (!dropped(name_of(entry))) env.emplace_back(entry);
  }
  for (const auto& [k, v] : o.set_env) env.push_back(k + "=" + v);
  return env;
}

namespace {

int open_null(int flags) {
  int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) throw Error::from_errno(errno);
  return fd;
}

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// The descriptors of a start: what becomes the child's standard streams
// (-1 keeps ours) and our ends of its pipes. Whatever is still held when
// it goes is closed.
struct Streams {
  int child[3] = {-1, -1, -1};
  int ours[3] = {-1, -1, -1};

  Streams() = default;
  Streams(const Streams&) = delete;
  Streams& operator=(const Streams&) = delete;
  ~Streams() {
    close_child_ends();
    for (int& fd : ours) close_fd(fd);
  }
  void close_child_ends() {
    for (int& fd : child) close_fd(fd);
  }
};

// Makes the pipes and opens /dev/null as `o` asks. Throws Error.
void make_streams(const SpawnOptions& o, Streams& s) {
  const Stdio modes[3] = {o.in, o.out, o.err};
  for (int target = 0; target < 3; ++target) {
    if (modes[target] == Stdio::pipe) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) throw Error::from_errno(errno);
      // The child reads its stdin and writes the others.
      s.child[target] = target == 0 ? p[0] : p[1];
      s.ours[target] = target == 0 ? p[1] : p[0];
    } else if (modes[target] == Stdio::null) {
      s.child[target] = open_null(target == 0 ? O_RDONLY : O_WRONLY);
    }
  }
}

// The program's arguments and environment as exec takes them.
struct ExecArgs {
  std::vector<std::string> args, env;
  std::vector<char*> argv, envp;

  explicit ExecArgs(const SpawnOptions& o) : args(o.argv), env(child_environment(o)) {
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
};

}  // namespace

void detail::check_plan(const detail::StartPlan& plan) {
  KIV_CHECK(plan.fds != nullptr);
  KIV_CHECK(plan.file != nullptr);
  KIV_CHECK(plan.argv != nullptr && plan.argv[0] != nullptr);
  KIV_CHECK(plan.envp != nullptr);
  KIV_CHECK(plan.parent_death_signal == 0 || plan.parent > 0);
}

namespace {

// Starts through our own start (a step before exec, a parent-death
// signal). Returns 0 or the system's error number, with `step` set when
// the step before exec failed.
int start_planned(const SpawnOptions& o, const std::string& program, int terminal, const Streams& streams,
                  ExecArgs& exec, pid_t& pid, const char*& step) {
  detail::StartPlan plan;
  plan.group = o.group;
  plan.terminal = terminal;
  plan.fds = streams.child;
  plan.file = program.c_str();
  plan.argv = exec.argv.data();
  plan.envp = exec.envp.data();
  plan.cwd = o.cwd ? o.cwd->c_str() : nullptr;
  plan.parent_death_signal = o.parent_death_signal;
  plan.parent = ::getpid();
  plan.before_exec = o.before_exec.get();
  int rc = detail::start_with_plan(plan, pid);
  step = plan.step;
  return rc;
}

// The actions and attributes of one posix_spawn, released when they go.
class SpawnSetup {
 public:
  SpawnSetup() {
    if ((error_ = posix_spawn_file_actions_init(&actions_)) != 0) return;
    has_actions_ = true;
    if ((error_ = posix_spawnattr_init(&attr_)) != 0) return;
    has_attr_ = true;
  }
  ~SpawnSetup() {
    if (has_actions_) posix_spawn_file_actions_destroy(&actions_);
    if (has_attr_) posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Records the result of one step: a failed one fails the start.
  void step(int result) {
    if (error_ == 0) error_ = result;
  }
  int error() const { return error_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  bool has_actions_ = false, has_attr_ = false;
  int error_ = 0;
};

// Starts through posix_spawn. Returns 0 or the system's error number; a
// step of the setup that fails leaves the child unstarted (it would run in
// our folder, or with our descriptors).
int start_spawned(const SpawnOptions& o, const std::string& program, int terminal, const Streams& streams,
                  ExecArgs& exec, pid_t& pid) {
  SpawnSetup setup;
  if (setup.error() != 0) return setup.error();
  for (int target = 0; target < 3; ++target)
    if (streams.child[target] >= 0)
      setup.step(posix_spawn_file_actions_adddup2(setup.actions(), streams.child[target], target));
  setup.step(posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3));
  if (o.cwd) setup.step(posix_spawn_file_actions_addchdir_np(setup.actions(), o.cwd->c_str()));

  sigset_t def, empty;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigaddset(&def, SIGXFSZ);
  sigemptyset(&empty);
  setup.step(posix_spawnattr_setsigdefault(setup.attr(), &def));
  setup.step(posix_spawnattr_setsigmask(setup.attr(), &empty));
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (o.group == ChildGroup::own) flags |= POSIX_SPAWN_SETSID;
  if (o.group == ChildGroup::foreground) {
    flags |= POSIX_SPAWN_SETPGROUP;  // a group of its own: the default group id 0
    if (terminal >= 0) setup.step(posix_spawn_file_actions_addtcsetpgrp_np(setup.actions(), terminal));
  }
  setup.step(posix_spawnattr_setflags(setup.attr(), flags));
  if (setup.error() != 0) return setup.error();
  return ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), exec.argv.data(), exec.envp.data());
}

}  // namespace

void mark_close_on_exec_above_streams() {
#ifdef __linux__
  child_setup::close_from(3, child_setup::Closing::at_exec);
#else
  for (int fd = 3, top = static_cast<int>(::sysconf(_SC_OPEN_MAX)); fd < top; ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
#endif
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

InterruptHold::InterruptHold() {
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  ::sigprocmask(SIG_BLOCK, &interrupt, &old_);
}

InterruptHold::~InterruptHold() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }

void ignore_file_size_signal() { ::signal(SIGXFSZ, SIG_IGN); }

namespace {

// The terminal a child in ChildGroup::foreground takes: our stdin, when the
// child inherits it and it is our controlling terminal with our group in
// its foreground; -1 otherwise.
int terminal_to_hand_over(const SpawnOptions& o) {
  if (o.group != ChildGroup::foreground || o.in != Stdio::inherit) return -1;
  if (!::isatty(STDIN_FILENO) || ::tcgetpgrp(STDIN_FILENO) != ::getpgrp()) return -1;
  return STDIN_FILENO;
}

// Runs `f` with SIGTTOU blocked: a background process may then set the
// terminal's foreground.
template <class F>
void without_terminal_stop(F&& f) {
  sigset_t ttou, old;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  ::pthread_sigmask(SIG_BLOCK, &ttou, &old);
  f();
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

namespace {

// Children we started ourselves (Child::spawn) that are not reaped yet:
// never taken for orphans that came to us.
std::vector<pid_t>& started_children() {
  static std::vector<pid_t> pids;
  return pids;
}

// Whether our child `pid` came to us as an orphan: neither one of
// `known` (our children before) nor one we started.
bool came_to_us(pid_t pid, const std::vector<pid_t>& known) {
  const std::vector<pid_t>& started = started_children();
  return std::find(known.begin(), known.end(), pid) == known.end() &&
         std::find(started.begin(), started.end(), pid) == started.end();
}

#ifdef __linux__

// An orphan that came to us and goes on, kept until we end: reaped by us
// once it has ended.
struct Adopted {
  pid_t pid;
  bool group;  // kept as the group it leads, else as a process
};

std::vector<Adopted>& adopted_running() {
  static std::vector<Adopted> adopted;
  return adopted;
}

// Our children, as /proc shows them.
std::vector<pid_t> our_children() {
  std::vector<pid_t> out;
  const long self = ::getpid();
  child_setup::for_each_numbered_entry("/proc", [&](long number, long) {
    long ppid = 0, pgrp = 0;
    if (child_setup::parent_and_group(static_cast<pid_t>(number), ppid, pgrp) && ppid == self)
      out.push_back(static_cast<pid_t>(number));
    return out.size() < (1u << 16);
  });
  return out;
}

// How many children adopt orphans now, and whether we made ourselves a
// subreaper for them (not when someone else did before).
int adopting_children = 0;
bool subreaper_ours = false;

void start_adopting() {
  if (adopting_children++ > 0) return;
  int already = 0;
  if (::prctl(PR_GET_CHILD_SUBREAPER, &already) == 0 && already) return;
  subreaper_ours = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
}

void stop_adopting() {
  if (adopting_children == 0 || --adopting_children > 0) return;
  if (subreaper_ours) ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  subreaper_ours = false;
}

// Whether our child `pid` has ended; it is left to be reaped.
bool child_ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Reaps the kept orphans that have ended, each released first: until it
// is reaped its pid cannot name another process.
void reap_adopted() {
  std::erase_if(adopted_running(), [](const Adopted& a) {
    if (!child_ended(a.pid)) return false;
    if (!a.group) group_keeper::release_process(a.pid);
    reap(a.pid);
    // A group is dropped once nothing of it is left.
    if (a.group && ::kill(-a.pid, 0) != 0 && errno == ESRCH) group_keeper::release(a.pid);
    return true;
  });
}

// Takes in our child `pid`, an orphan that came to us: ends and reaps it
// (with its group, when it leads one of its own), reaps it when it has
// ended, or keeps it to end when we end.
void adopt(pid_t pid, bool end_it) {
  long ppid = 0, pgrp = 0;
  const bool leads = child_setup::parent_and_group(pid, ppid, pgrp) && pgrp == pid;
  if (end_it) {
    if (leads) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    reap(pid);
    return;
  }
  if (child_ended(pid)) {
    reap(pid);
    return;
  }
  if (leads)
    group_keeper::keep(pid);
  else
    group_keeper::keep_process(pid);
  adopted_running().push_back({pid, leads});
}

#else

std::vector<pid_t> our_children() { return {}; }
void start_adopting() {}
void stop_adopting() {}
void reap_adopted() {}
void adopt(pid_t, bool) {}

#endif

}  // namespace

Child Child::spawn(const SpawnOptions& o) {
  if (o.argv.empty()) throw Error("empty command");
  std::optional<std::string> program = find_own_program(o.argv[0]);
  if (!program) throw Error::from_errno(ENOENT);
  Streams streams;
  make_streams(o, streams);
  ExecArgs exec(o);
  const int terminal = terminal_to_hand_over(o);
  if (o.group != ChildGroup::ours || o.adopt_orphans) group_keeper::prepare();
  reap_adopted();
  std::vector<pid_t> known;
  if (o.adopt_orphans) {
    known = our_children();
    start_adopting();
  }
  pid_t pid = -1;
  const char* step = nullptr;
  const bool planned = o.before_exec || o.parent_death_signal != 0;
  int rc = planned ? start_planned(o, *program, terminal, streams, exec, pid, step)
                   : start_spawned(o, *program, terminal, streams, exec, pid);
  streams.close_child_ends();
  if (rc != 0) {
    if (o.adopt_orphans) stop_adopting();
    if (step) throw BeforeExecFailed(Error::from_errno(rc).context(step).full_text());
    throw Error::from_errno(rc);
  }
  Child c;
  c.pid_ = pid;
  c.in_ = std::exchange(streams.ours[0], -1);
  c.out_ = std::exchange(streams.ours[1], -1);
  c.err_ = std::exchange(streams.ours[2], -1);
  c.own_group_ = o.group != ChildGroup::ours;
  c.end_group_with_leader_ = c.own_group_ && o.end_group_with_leader;
  c.terminal_ = terminal;
  c.adopting_ = o.adopt_orphans;
  c.known_children_ = std::move(known);
  started_children().push_back(pid);
  if (c.own_group_) group_keeper::keep(pid);
  c.supervisor_ = o.supervisor;
  if (c.supervisor_) c.supervisor_->started(pid);
  return c;
}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    reset();
    pid_ = std::exchange(other.pid_, -1);
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
    reaped_ = other.reaped_;
    detached_ = other.detached_;
    own_group_ = other.own_group_;
    end_group_with_leader_ = other.end_group_with_leader_;
    group_ended_ = other.group_ended_;
    terminal_ = std::exchange(other.terminal_, -1);
    adopting_ = std::exchange(other.adopting_, false);
    end_orphans_ = other.end_orphans_;
    known_children_ = std::move(other.known_children_);
    status_ = other.status_;
    supervisor_ = std::move(other.supervisor_);
  }
  return *this;
}

Child::~Child() { reset(); }

void Child::reset() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
  if (pid_ > 0 && !reaped_ && !detached_) {
    // Abandoned while it runs: it goes, with its group when it has one,
    // and with the orphans it left us.
    end_orphans_ = true;
    if (own_group_) {
      kill_group();
    } else {
      ::kill(pid_, SIGKILL);
    }
    collect(true);
  }
  if (pid_ > 0 && own_group_ && group_ended_) group_keeper::release(pid_);
  if (adopting_) {
    adopting_ = false;
    stop_adopting();
  }
  take_back_terminal();
  pid_ = -1;
  reaped_ = false;
  detached_ = false;
  own_group_ = false;
  end_group_with_leader_ = false;
  group_ended_ = false;
  end_orphans_ = false;
  known_children_.clear();
  supervisor_.reset();
}

void Child::close_stdin() { close_fd(in_); }
void Child::close_stdout() { close_fd(out_); }
void Child::close_stderr() { close_fd(err_); }

bool Child::collect(bool block) {
  // A leader whose group ends with it is seen to end without being reaped:
  // until it is, its pid (the group's id) cannot be taken by another
  // process, so the signal to its group reaches its group alone.
  siginfo_t info{};
  const int flags = WEXITED | (block ? 0 : WNOHANG) | (end_group_with_leader_ ? WNOWAIT : 0);
  int r;
  while ((r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, flags)) < 0 && errno == EINTR) {
  }
  if (r < 0 || info.si_pid != pid_) return false;
  if (end_group_with_leader_) {
    kill_group();
    group_ended_ = true;
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // A group the leader left empty needs nothing more at our end.
  if (own_group_ && !group_ended_ && ::kill(-pid_, 0) != 0 && errno == ESRCH) group_ended_ = true;
  reaped_ = true;
  std::erase(started_children(), pid_);
  take_in_orphans(end_orphans_ || end_group_with_leader_);
  status_ = ExitStatus{};
  if (info.si_code == CLD_EXITED) {
    status_.exited = true;
    status_.code = info.si_status;
  } else {
    status_.signal = info.si_status;
  }
  take_back_terminal();
  return true;
}

std::optional<ExitStatus> Child::try_wait() {
  if (reaped_) return status_;
  if (pid_ <= 0 || !collect(false)) return std::nullopt;
  return status_;
}

ExitStatus Child::wait() {
  if (reaped_ || pid_ <= 0) return status_;
  // A child held on a request of its supervisor only ends once it is
  // answered: the wait answers meanwhile.
  for (auto pause = std::chrono::microseconds(50); supervisor_fd() >= 0;
       pause = std::min(pause * 2, std::chrono::microseconds(5000))) {
    if (auto st = try_wait()) return *st;
    pause_supervising(pause);
  }
  collect(true);
  return status_;
}

void Child::kill() {
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
}

void Child::take_in_orphans(bool end_them) {
  if (!adopting_) return;
  // First no more come: one that came before is found below, one that
  // comes after goes to init.
  adopting_ = false;
  stop_adopting();
  for (pid_t pid : our_children())
    if (pid != pid_ && came_to_us(pid, known_children_)) adopt(pid, end_them);
  known_children_.clear();
  reap_adopted();
}

void Child::signal_group(int sig) {
  if (pid_ <= 0) return;
  if (!own_group_) {
    if (!reaped_) ::kill(pid_, sig);
    return;
  }
  if (group_ended_) return;
  ::kill(-pid_, sig);
  if (sig == SIGKILL) group_ended_ = true;
}

#ifdef __linux__
namespace {

// A process of the tree found so far, held by a pidfd so that a pid used
// anew meanwhile is never signalled.
struct TreeMember {
  pid_t pid;
  UniqueFd pidfd;
};

// Stops every process descended from `root` not yet in `tree` and adds it,
// and so each child of ours `orphan` takes for one that came to us, with
// what descends from it; true when one was added. A child is taken only
// while the parent it was seen with is still its parent.
template <class Orphan>
bool stop_new_descendants(pid_t root, std::vector<TreeMember>& tree, Orphan&& orphan) {
  const pid_t self = ::getpid();
  constexpr size_t kMaxTree = 4096;
  std::vector<std::pair<pid_t, pid_t>> parents;  // (pid, parent)
  child_setup::for_each_numbered_entry("/proc", [&](long number, long) {
    long ppid = 0, pgrp = 0;
    if (child_setup::parent_and_group(static_cast<pid_t>(number), ppid, pgrp))
      parents.emplace_back(static_cast<pid_t>(number), static_cast<pid_t>(ppid));
    return parents.size() < (1u << 20);
  });
  auto in_tree = [&](pid_t pid) {
    return pid == root || std::any_of(tree.begin(), tree.end(), [&](const TreeMember& m) { return m.pid == pid; });
  };
  bool added = false;
  for (bool grew = true; grew && tree.size() < kMaxTree;) {
    grew = false;
    for (const auto& [pid, parent] : parents) {
      if (in_tree(pid) || tree.size() >= kMaxTree) continue;
      if (!in_tree(parent) && !(parent == self && orphan(pid))) continue;
      UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
      long ppid = 0, pgrp = 0;
      if (!pidfd.valid() || !child_setup::parent_and_group(pid, ppid, pgrp) || ppid != parent) continue;
      ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGSTOP, nullptr, 0);
      tree.push_back({pid, std::move(pidfd)});
      added = grew = true;
    }
  }
  return added;
}

}  // namespace
#endif

void Child::kill_tree() {
#ifdef __linux__
  if (pid_ > 0 && !reaped_) {
    // Stopped, the tree forks no further; a few more looks take in what
    // was born while it was being stopped.
    signal_group(SIGSTOP);
    // What came to us from the tree goes with it, and is reaped with the
    // leader.
    end_orphans_ = true;
    auto orphan = [&](pid_t pid) { return adopting_ && came_to_us(pid, known_children_); };
    std::vector<TreeMember> tree;
    for (int look = 0; look < 8 && stop_new_descendants(pid_, tree, orphan); ++look) {
    }
    for (const TreeMember& m : tree) ::syscall(SYS_pidfd_send_signal, m.pidfd.get(), SIGKILL, nullptr, 0);
  }
#endif
  kill_group();
}

void Child::take_back_terminal() {
  if (terminal_ < 0) return;
  const int terminal = std::exchange(terminal_, -1);
  without_terminal_stop([&] {
    if (::tcgetpgrp(terminal) != ::getpgrp()) ::tcsetpgrp(terminal, ::getpgrp());
  });
}

bool Child::resume_if_stopped() {
  if (terminal_ < 0 || reaped_ || pid_ <= 0) return false;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WSTOPPED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid_ ||
      info.si_code != CLD_STOPPED)
    return false;
  // Consumes the stop's report, then does what a shell's Ctrl-Z does to the
  // job that holds the terminal: the terminal goes back to our group,
  // which stops; once continued, the child's group gets it again and goes
  // on.
  ::waitid(P_PID, static_cast<id_t>(pid_), &info, WSTOPPED | WNOHANG);
  const int terminal = terminal_;
  without_terminal_stop([&] { ::tcsetpgrp(terminal, ::getpgrp()); });
  ::kill(0, SIGTSTP);
  without_terminal_stop([&] { ::tcsetpgrp(terminal, pid_); });
  ::kill(-pid_, SIGCONT);
  return true;
}

int Child::supervisor_fd() const { return supervisor_ ? supervisor_->fd() : -1; }

void Child::supervise() {
  if (supervisor_) supervisor_->handle();
}

void Child::pause_supervising(std::chrono::microseconds pause) {
  const int fd = supervisor_fd();
  if (fd < 0) {
    ::usleep(static_cast<useconds_t>(pause.count()));
    return;
  }
  pollfd p{fd, POLLIN, 0};
  const int ms = static_cast<int>(std::max<long long>(1, pause.count() / 1000));
  if (::poll(&p, 1, ms) > 0) supervise();
}

std::optional<std::string_view> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string_view(v);
}

}  // namespace kiv
