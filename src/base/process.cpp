#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/signalfd.h>
#include <sys/syscall.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <optional>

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

Child Child::spawn(const SpawnOptions& o) {
  if (o.argv.empty()) throw Error("empty command");
  std::optional<std::string> program = find_own_program(o.argv[0]);
  if (!program) throw Error::from_errno(ENOENT);
  Streams streams;
  make_streams(o, streams);
  ExecArgs exec(o);
  const int terminal = terminal_to_hand_over(o);
  if (o.group != ChildGroup::ours) group_keeper::prepare();
  pid_t pid = -1;
  const char* step = nullptr;
  const bool planned = o.before_exec || o.parent_death_signal != 0;
  int rc = planned ? start_planned(o, *program, terminal, streams, exec, pid, step)
                   : start_spawned(o, *program, terminal, streams, exec, pid);
  streams.close_child_ends();
  if (rc != 0) {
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
    // Abandoned while it runs: it goes, with its group when it has one.
    if (own_group_) {
      kill_group();
    } else {
      ::kill(pid_, SIGKILL);
    }
    collect(true);
  }
  if (pid_ > 0 && own_group_ && group_ended_) group_keeper::release(pid_);
  take_back_terminal();
  pid_ = -1;
  reaped_ = false;
  detached_ = false;
  own_group_ = false;
  end_group_with_leader_ = false;
  group_ended_ = false;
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
  if (!reaped_ && pid_ > 0) collect(true);
  return status_;
}

void Child::kill() {
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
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

namespace {

using Clock = std::chrono::steady_clock;

// What every wait of a run polls besides the child's streams: the child's
// end, its supervisor's requests, a Ctrl-C held back from us (passed on to
// the child's group) and, for a child holding the terminal, its stops.
class Watch {
 public:
  explicit Watch(Child& child) : child_(child) {
#ifdef __linux__
    exit_.reset(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
    sigset_t mask;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    if (child.own_group() && !child.holds_terminal() && sigismember(&mask, SIGINT)) {
      sigset_t interrupt;
      sigemptyset(&interrupt);
      sigaddset(&interrupt, SIGINT);
      // Readable while a SIGINT waits; never read, so that it still ends
      // us when the hold ends.
      interrupt_.reset(::signalfd(-1, &interrupt, SFD_CLOEXEC | SFD_NONBLOCK));
    }
    if (child.holds_terminal()) {
      sigset_t chld;
      sigemptyset(&chld);
      sigaddset(&chld, SIGCHLD);
      blocked_chld_ = !sigismember(&mask, SIGCHLD);
      ::pthread_sigmask(SIG_BLOCK, &chld, nullptr);
      stops_.reset(::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK));
      // A stop before we watched for it woke nobody.
      child.resume_if_stopped();
    }
#endif
  }
  ~Watch() {
#ifdef __linux__
    if (blocked_chld_) {
      sigset_t chld;
      sigemptyset(&chld);
      sigaddset(&chld, SIGCHLD);
      ::pthread_sigmask(SIG_UNBLOCK, &chld, nullptr);
    }
#endif
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Whether the child's end wakes a poll; without, waits are paced.
  bool sees_exit() const { return exit_.valid(); }

  // Appends the descriptors to poll at `fds[n]`; returns the new count.
  int add(pollfd* fds, int n) {
    first_ = n;
    for (int fd : {child_.supervisor_fd(), interrupt_.get(), stops_.get(), exit_.get()})
      fds[n++] = {fd, POLLIN, 0};  // a negative descriptor is skipped by poll
    return n;
  }

  // Handles what is ready among the descriptors add() appended.
  void answer(const pollfd* fds) {
    const pollfd* f = fds + first_;
    if (f[0].fd >= 0 && f[0].revents) child_.supervise();
    if (f[1].fd >= 0 && f[1].revents) {
      child_.signal_group(SIGINT);
      interrupt_.reset();
    }
    if (f[2].fd >= 0 && f[2].revents) {
#ifdef __linux__
      signalfd_siginfo info[4];
      while (::read(stops_.get(), info, sizeof info) > 0) {
      }
#endif
      child_.resume_if_stopped();
    }
  }

  static constexpr int kCount = 4;

 private:
  Child& child_;
  UniqueFd exit_, interrupt_, stops_;
  bool blocked_chld_ = false;
  int first_ = 0;
};

// One run of run_process: the child, its deadline, its input and what it
// wrote.
class ProcessRun {
 public:
  ProcessRun(const SpawnOptions& options, std::optional<std::chrono::milliseconds> timeout,
             std::string_view input, size_t keep_bytes)
      : child_(Child::spawn(options)),
        watch_(child_),
        held_terminal_(child_.holds_terminal()),
        // Without a time limit the deadline lies beyond any wait.
        limited_(timeout.has_value()),
        deadline_(limited_ ? Clock::now() + *timeout : Clock::time_point::max()),
        input_(input),
        keep_bytes_(keep_bytes) {}

  RunResult run() {
    open_input();
    if (!collect_streams() || !wait_for_exit()) stop_at_deadline();
    // A Ctrl-C the child took from the terminal was meant for us too.
    if (held_terminal_ && !result_.status.exited && result_.status.signal == SIGINT) ::raise(SIGINT);
    return std::move(result_);
  }

 private:
  bool past_deadline() const { return limited_ && Clock::now() >= deadline_; }

  // How long poll may wait: until the deadline, or for good without one.
  int poll_timeout() const {
    if (!limited_) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
  }

  void stop_at_deadline() {
    child_.kill_group();
    child_.wait();
    result_.timed_out = true;
    result_.status = ExitStatus{};
  }

  // Input goes in without blocking; with none, stdin closes at once.
  void open_input() {
    in_ = child_.stdin_fd();
    if (in_ < 0) return;
    if (input_.empty()) {
      child_.close_stdin();
      in_ = -1;
    } else {
      set_nonblocking(in_);
    }
  }

  // Reads what `fd` holds into `sink`, keeping at most keep_bytes_ of it.
  void read_stream(int& fd, std::string& sink, bool& dropped_text, void (Child::*close_it)()) {
    ssize_t got = ::read(fd, buf_, sizeof buf_);
    if (got > 0) {
      size_t len = static_cast<size_t>(got);
      size_t keep = std::min(len, keep_bytes_ - std::min(keep_bytes_, sink.size()));
      sink.append(buf_, keep);
      if (!dropped_text)
        dropped_text = std::any_of(buf_ + keep, buf_ + len, [](char c) {
          return !(c == ' ' || (c >= '\t' && c <= '\r'));
        });
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      (child_.*close_it)();
      fd = -1;
    }
  }

  void write_input(short revents) {
    if (revents & (POLLERR | POLLHUP)) {
      child_.close_stdin();
      in_ = -1;
      return;
    }
    ssize_t w = ::write(in_, input_.data() + written_, input_.size() - written_);
    if (w > 0) written_ += static_cast<size_t>(w);
    if ((w < 0 && errno != EAGAIN && errno != EINTR) || written_ == input_.size()) {
      child_.close_stdin();
      in_ = -1;
    }
  }

  // Feeds stdin and reads stdout and stderr until all three are closed;
  // false when the deadline came first.
  bool collect_streams() {
    int out = child_.stdout_fd(), err = child_.stderr_fd();
    while (out >= 0 || err >= 0 || in_ >= 0) {
      pollfd fds[3 + Watch::kCount];
      int n = 0;
      int idx_out = -1, idx_err = -1, idx_in = -1;
      if (out >= 0) idx_out = n, fds[n++] = {out, POLLIN, 0};
      if (err >= 0) idx_err = n, fds[n++] = {err, POLLIN, 0};
      if (in_ >= 0) idx_in = n, fds[n++] = {in_, POLLOUT, 0};
      n = watch_.add(fds, n);
      int r = ::poll(fds, static_cast<nfds_t>(n), poll_timeout());
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // A child that writes without pause keeps poll() from ever timing
      // out, so the limit is checked on every round.
      if (r == 0 || past_deadline()) return false;
      auto ready = [&](int idx) { return idx >= 0 && (fds[idx].revents & (POLLIN | POLLHUP | POLLERR)); };
      watch_.answer(fds);
      if (ready(idx_out)) read_stream(out, result_.out, result_.out_dropped_text, &Child::close_stdout);
      if (ready(idx_err)) read_stream(err, result_.err, result_.err_dropped_text, &Child::close_stderr);
      if (idx_in >= 0 && fds[idx_in].revents) write_input(fds[idx_in].revents);
    }
    return true;
  }

  // Waits for the child to end once its streams are closed; false when
  // the deadline came first. Where the child's end wakes the poll, it waits
  // for that; elsewhere it looks again and again, ever less often.
  bool wait_for_exit() {
    auto pause = std::chrono::microseconds(50);
    for (;;) {
      if (auto st = child_.try_wait()) {
        result_.status = *st;
        return true;
      }
      if (past_deadline()) return false;
      pollfd fds[Watch::kCount];
      const int n = watch_.add(fds, 0);
      timespec wait{};
      const timespec* limit = nullptr;
      if (!watch_.sees_exit() || limited_) {
        auto left = limited_ ? std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - Clock::now())
                             : std::chrono::microseconds::max();
        auto span = watch_.sees_exit() ? left : std::min(left, pause);
        span = std::max(span, std::chrono::microseconds(0));
        wait.tv_sec = static_cast<time_t>(span.count() / 1000000);
        wait.tv_nsec = static_cast<long>(span.count() % 1000000) * 1000;
        limit = &wait;
        pause = std::min(pause * 2, std::chrono::microseconds(5000));
      }
      if (::ppoll(fds, static_cast<nfds_t>(n), limit, nullptr) > 0) watch_.answer(fds);
    }
  }

  Child child_;
  Watch watch_;
  const bool held_terminal_;
  const bool limited_;
  const Clock::time_point deadline_;
  std::string_view input_;
  size_t written_ = 0;
  int in_ = -1;
  const size_t keep_bytes_;
  RunResult result_;
  char buf_[65536];
};

}  // namespace

RunResult run_process(const SpawnOptions& options, std::optional<std::chrono::milliseconds> timeout,
                      std::string_view input, size_t keep_bytes) {
  return ProcessRun(options, timeout, input, keep_bytes).run();
}

std::optional<std::string> find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view p = path ? path : "/bin:/usr/bin";
  for (;;) {
    size_t colon = p.find(':');
    std::string_view dir = p.substr(0, colon);
    std::string full = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
    struct stat st;
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0) return full;
    if (colon == std::string_view::npos) return std::nullopt;
    p.remove_prefix(colon + 1);
  }
}

namespace {

// The project, resolved: kiv's working folder when it was first noted.
const std::string& project_folder() {
  static const std::string folder = [] {
    char* real = ::realpath(".", nullptr);
    std::string out = real ? real : "";
    std::free(real);
    return out;
  }();
  return folder;
}

// Whether the resolved `dir` is the project or lies in it.
bool in_project(std::string_view dir) {
  const std::string& project = project_folder();
  if (project.empty()) return false;
  if (!dir.starts_with(project)) return false;
  return dir.size() == project.size() || project == "/" || dir[project.size()] == '/';
}

}  // namespace

void note_project_folder() { project_folder(); }

const std::vector<std::string>& own_program_folders() {
  // Worked out again only when PATH changes.
  static std::optional<std::string> seen_path;
  static std::vector<std::string> folders;
  const char* value = std::getenv("PATH");
  const std::string path = value ? value : "/bin:/usr/bin";
  if (seen_path == path) return folders;
  seen_path = path;
  folders.clear();
  std::string_view rest = path;
  for (;;) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.starts_with('/')) {
      char* real = ::realpath(dir.c_str(), nullptr);
      if (real && !in_project(real) && std::find(folders.begin(), folders.end(), dir) == folders.end())
        folders.push_back(dir);
      std::free(real);
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return folders;
}

std::optional<std::string> find_own_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  if (name.empty()) return std::nullopt;
  for (const std::string& dir : own_program_folders()) {
    std::string full = dir + "/" + name;
    struct stat st;
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0) return full;
  }
  return std::nullopt;
}

bool program_on_path(std::string_view program) {
  for (const std::string& dir : own_program_folders()) {
    std::string full = dir + "/" + std::string(program);
    struct stat st;
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
  }
  return false;
}

std::optional<std::string_view> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string_view(v);
}

}  // namespace kiv
