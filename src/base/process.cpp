#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <optional>

#include "base/child_setup.h"
#include "base/child_start.h"
#include "base/error.h"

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

ExitStatus decode_status(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.exited = true;
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
  }
  return s;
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

// Starts through our own start (a step before exec, a parent-death
// signal). Returns 0 or the system's error number, with `step` set when
// the step before exec failed.
int start_planned(const SpawnOptions& o, const Streams& streams, ExecArgs& exec, pid_t& pid, const char*& step) {
  auto program = find_program(o.argv[0]);
  if (!program) return ENOENT;
  detail::StartPlan plan;
  plan.fds = streams.child;
  plan.file = program->c_str();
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
int start_spawned(const SpawnOptions& o, const Streams& streams, ExecArgs& exec, pid_t& pid) {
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
  setup.step(posix_spawnattr_setflags(setup.attr(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
  if (setup.error() != 0) return setup.error();
  return ::posix_spawnp(&pid, exec.argv[0], setup.actions(), setup.attr(), exec.argv.data(), exec.envp.data());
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

Child Child::spawn(const SpawnOptions& o) {
  if (o.argv.empty()) throw Error("empty command");
  Streams streams;
  make_streams(o, streams);
  ExecArgs exec(o);
  pid_t pid = -1;
  const char* step = nullptr;
  const bool planned = o.before_exec || o.parent_death_signal != 0;
  int rc = planned ? start_planned(o, streams, exec, pid, step) : start_spawned(o, streams, exec, pid);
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
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
  reaped_ = false;
  detached_ = false;
  supervisor_.reset();
}

void Child::close_stdin() { close_fd(in_); }
void Child::close_stdout() { close_fd(out_); }
void Child::close_stderr() { close_fd(err_); }

std::optional<ExitStatus> Child::try_wait() {
  if (reaped_) return status_;
  if (pid_ <= 0) return std::nullopt;
  int status;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    status_ = decode_status(status);
    return status_;
  }
  return std::nullopt;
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
  int status;
  pid_t r;
  while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  if (r == pid_) {
    reaped_ = true;
    status_ = decode_status(status);
  }
  return status_;
}

void Child::kill() {
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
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

// One run of run_process: the child, its deadline, its input and what it
// wrote. Every wait answers the child's supervisor.
class ProcessRun {
 public:
  ProcessRun(const SpawnOptions& options, std::optional<std::chrono::milliseconds> timeout,
             std::string_view input, size_t keep_bytes)
      : child_(Child::spawn(options)),
        // Without a time limit the deadline lies beyond any wait.
        limited_(timeout.has_value()),
        deadline_(limited_ ? Clock::now() + *timeout : Clock::time_point::max()),
        input_(input),
        keep_bytes_(keep_bytes) {}

  RunResult run() {
    open_input();
    if (!collect_streams() || !wait_for_exit()) stop_at_deadline();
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
    child_.kill();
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
      pollfd fds[4];
      int n = 0;
      int idx_out = -1, idx_err = -1, idx_in = -1, idx_sup = -1;
      if (out >= 0) idx_out = n, fds[n++] = {out, POLLIN, 0};
      if (err >= 0) idx_err = n, fds[n++] = {err, POLLIN, 0};
      if (in_ >= 0) idx_in = n, fds[n++] = {in_, POLLOUT, 0};
      if (int sup = child_.supervisor_fd(); sup >= 0) idx_sup = n, fds[n++] = {sup, POLLIN, 0};
      int r = ::poll(fds, static_cast<nfds_t>(n), poll_timeout());
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // A child that writes without pause keeps poll() from ever timing
      // out, so the limit is checked on every round.
      if (r == 0 || past_deadline()) return false;
      auto ready = [&](int idx) { return idx >= 0 && (fds[idx].revents & (POLLIN | POLLHUP | POLLERR)); };
      if (idx_sup >= 0 && fds[idx_sup].revents) child_.supervise();
      if (ready(idx_out)) read_stream(out, result_.out, result_.out_dropped_text, &Child::close_stdout);
      if (ready(idx_err)) read_stream(err, result_.err, result_.err_dropped_text, &Child::close_stderr);
      if (idx_in >= 0 && fds[idx_in].revents) write_input(fds[idx_in].revents);
    }
    return true;
  }

  // Waits for the child to end once its streams are closed; false when
  // the deadline came first.
  bool wait_for_exit() {
    if (!limited_) {
      wait_without_limit();
      return true;
    }
    auto pause = std::chrono::microseconds(50);
    for (;;) {
      if (auto st = child_.try_wait()) {
        result_.status = *st;
        return true;
      }
      if (past_deadline()) return false;
      child_.pause_supervising(pause);
      pause = std::min(pause * 2, std::chrono::microseconds(5000));
    }
  }

  // Without a limit the child is waited for as long as it runs, its
  // requests answered meanwhile.
  void wait_without_limit() {
    while (child_.supervisor_fd() >= 0) {
      if (auto st = child_.try_wait()) {
        result_.status = *st;
        return;
      }
      child_.pause_supervising(std::chrono::milliseconds(5));
    }
    result_.status = child_.wait();
  }

  Child child_;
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

bool program_on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view p = path;
  for (;;) {
    size_t colon = p.find(':');
    std::string_view dir = p.substr(0, colon);
    std::string full = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + std::string(program);
    struct stat st;
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
    if (colon == std::string_view::npos) return false;
    p.remove_prefix(colon + 1);
  }
}

std::optional<std::string_view> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string_view(v);
}

}  // namespace kiv
