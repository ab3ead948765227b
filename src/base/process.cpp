#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/close_range.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#endif

#include <pthread.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <optional>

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

// What the child of a start needs, prepared by the parent, and what it
// reports back: the child shares this memory until it execs.
struct StartPlan {
  const int* fds = nullptr;  // the child's standard streams, -1 to keep ours
  const char* file = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;
  int parent_death_signal = 0;
  pid_t parent = 0;
  const BeforeExec* before_exec = nullptr;
  // Set by the child when it failed before or at exec.
  int error = 0;
  const char* step = nullptr;
};

#ifdef __linux__

// The kernel's sigaction as far as every architecture shares it: all zero
// is the default action with nothing blocked.
struct KernelSigaction {
  unsigned long words[4];
};
const KernelSigaction kDefaultAction{};

// The head of one entry of getdents64.
struct DirEntry64 {
  std::uint64_t ino;
  std::int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

KIV_BEFORE_EXEC long raw(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) noexcept {
  long r = ::syscall(nr, a, b, c, d, e);
  return r < 0 ? -errno : r;
}

// Marks every descriptor above the standard streams close-on-exec by
// walking /proc/self/fd; false when that cannot be read.
KIV_BEFORE_EXEC bool close_on_exec_listed() noexcept {
  long dir = raw(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc/self/fd"), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  alignas(8) char buf[4096];
  for (;;) {
    long n = raw(SYS_getdents64, dir, reinterpret_cast<long>(buf), sizeof buf);
    if (n < 0) {
      raw(SYS_close, dir);
      return false;
    }
    if (n == 0) break;
    for (long off = 0; off < n;) {
      const auto* entry = reinterpret_cast<const DirEntry64*>(buf + off);
      unsigned short reclen = entry->reclen;
      const char* name = entry->name;
      long fd = 0;
      bool number = *name != '\0';
      for (const char* c = name; *c; ++c) {
        if (*c < '0' || *c > '9') number = false;
        fd = fd * 10 + (*c - '0');
      }
      if (number && fd > 2 && fd != dir) raw(SYS_fcntl, fd, F_SETFD, FD_CLOEXEC);
      off += reclen ? reclen : n;
    }
  }
  raw(SYS_close, dir);
  return true;
}

// Every descriptor of ours beyond the standard streams closes at exec:
// close_range where the system lets us, else each listed descriptor, else
// each number up to the limit.
KIV_BEFORE_EXEC void close_on_exec_above_streams() noexcept {
  if (raw(SYS_close_range, 3, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  if (close_on_exec_listed()) return;
  struct rlimit limit;
  long top = raw(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, reinterpret_cast<long>(&limit)) == 0 &&
                     limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < (1u << 20)
                 ? static_cast<long>(limit.rlim_cur)
                 : 1L << 20;
  for (long fd = 3; fd < top; ++fd) raw(SYS_fcntl, fd, F_SETFD, FD_CLOEXEC);
}

// Reports the failure of `step` (nullptr: of the start itself) and ends
// the child.
KIV_BEFORE_EXEC int child_failed(StartPlan* plan, const char* step, long err) noexcept {
  plan->step = step;
  plan->error = static_cast<int>(-err);
  raw(SYS_exit_group, 127);
  return 127;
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
  for (int sig = 1; sig < 65; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    KernelSigaction old;
    if (raw(SYS_rt_sigaction, sig, 0, reinterpret_cast<long>(&old), 8) != 0) continue;
    bool ignored = old.words[0] == reinterpret_cast<unsigned long>(SIG_IGN);
    if (old.words[0] != reinterpret_cast<unsigned long>(SIG_DFL) &&
        (!ignored || sig == SIGPIPE || sig == SIGXFSZ))
      raw(SYS_rt_sigaction, sig, reinterpret_cast<long>(&kDefaultAction), 0, 8);
  }
  for (int target = 0; target < 3; ++target) {
    int from = plan->fds[target];
    if (from < 0) continue;
    long r = from == target ? raw(SYS_fcntl, target, F_SETFD, 0) : raw(SYS_dup3, from, target, 0);
    if (r < 0) return child_failed(plan, nullptr, r);
  }
  if (plan->cwd)
    if (long r = raw(SYS_chdir, reinterpret_cast<long>(plan->cwd)); r < 0) return child_failed(plan, nullptr, r);
  close_on_exec_above_streams();
  if (plan->before_exec) {
    const char* step = "before exec";
    if (int e = plan->before_exec->run(&step)) return child_failed(plan, step, -e);
  }
  const unsigned long empty = 0;
  raw(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&empty), 0, 8);
  long r = raw(SYS_execve, reinterpret_cast<long>(plan->file), reinterpret_cast<long>(plan->argv),
               reinterpret_cast<long>(plan->envp));
  return child_failed(plan, nullptr, r);
}

// Starts the child without copying our address space: it shares our memory
// and we wait until it has exec'd or failed.
int start_with_plan(StartPlan& plan, pid_t& pid) {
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

#else

// Elsewhere: fork and exec; a failure comes back through a close-on-exec
// pipe.
int start_with_plan(StartPlan& plan, pid_t& pid) {
  int report[2];
  if (::pipe(report) != 0) return errno;
  for (int fd : report) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  pid = ::fork();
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
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    if (plan.cwd && ::chdir(plan.cwd) != 0) fail(errno);
    for (int fd = 3, top = static_cast<int>(::sysconf(_SC_OPEN_MAX)); fd < top; ++fd)
      if (fd != report[1]) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (plan.before_exec) {
      const char* step = "before exec";
      if (int e = plan.before_exec->run(&step)) fail(e);
    }
    ::execve(plan.file, plan.argv, plan.envp);
    fail(errno);
  }
  ::close(report[1]);
  int child_err = 0;
  ssize_t n;
  while ((n = ::read(report[0], &child_err, sizeof child_err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    plan.error = child_err;
    plan.step = plan.before_exec ? "before exec" : nullptr;
    return child_err;
  }
  return 0;
}

#endif

}  // namespace

void mark_close_on_exec_above_streams() {
#ifdef __linux__
  if (close_on_exec_listed()) return;
#endif
  for (int fd = 3, top = static_cast<int>(::sysconf(_SC_OPEN_MAX)); fd < top; ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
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
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  int null_fds[3] = {-1, -1, -1};
  auto cleanup = [&] {
    for (int* p : {in, out, err})
      for (int i = 0; i < 2; ++i) close_fd(p[i]);
    for (int& fd : null_fds) close_fd(fd);
  };
  try {
    if (o.in == Stdio::pipe && ::pipe2(in, O_CLOEXEC) != 0) throw Error::from_errno(errno);
    if (o.out == Stdio::pipe && ::pipe2(out, O_CLOEXEC) != 0) throw Error::from_errno(errno);
    if (o.err == Stdio::pipe && ::pipe2(err, O_CLOEXEC) != 0) throw Error::from_errno(errno);
    if (o.in == Stdio::null) null_fds[0] = open_null(O_RDONLY);
    if (o.out == Stdio::null) null_fds[1] = open_null(O_WRONLY);
    if (o.err == Stdio::null) null_fds[2] = open_null(O_WRONLY);
  } catch (...) {
    cleanup();
    throw;
  }

  std::vector<std::string> env = child_environment(o);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = o.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = 0;
  std::optional<StartPlan> plan;
  if (o.before_exec || o.parent_death_signal != 0) {
    int fds[3] = {o.in == Stdio::pipe ? in[0] : null_fds[0], o.out == Stdio::pipe ? out[1] : null_fds[1],
                  o.err == Stdio::pipe ? err[1] : null_fds[2]};
    auto program = find_program(o.argv[0]);
    if (!program) {
      rc = ENOENT;
    } else {
      plan.emplace();
      plan->fds = fds;
      plan->file = program->c_str();
      plan->argv = argv.data();
      plan->envp = envp.data();
      plan->cwd = o.cwd ? o.cwd->c_str() : nullptr;
      plan->parent_death_signal = o.parent_death_signal;
      plan->parent = ::getpid();
      plan->before_exec = o.before_exec.get();
      rc = start_with_plan(*plan, pid);
    }
  } else {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    auto route = [&](Stdio mode, int pipe_end, int null_fd, int target) {
      if (mode == Stdio::pipe) posix_spawn_file_actions_adddup2(&fa, pipe_end, target);
      if (mode == Stdio::null) posix_spawn_file_actions_adddup2(&fa, null_fd, target);
    };
    route(o.in, in[0], null_fds[0], 0);
    route(o.out, out[1], null_fds[1], 1);
    route(o.err, err[1], null_fds[2], 2);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    if (o.cwd) posix_spawn_file_actions_addchdir_np(&fa, o.cwd->c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t def, empty;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    sigaddset(&def, SIGXFSZ);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr, &def);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    rc = ::posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  for (int& fd : null_fds) close_fd(fd);
  if (rc != 0) {
    cleanup();
    if (plan && plan->step) {
      Error cause = Error::from_errno(rc).context(plan->step);
      throw BeforeExecFailed(cause.full_text());
    }
    throw Error::from_errno(rc);
  }
  Child c;
  c.pid_ = pid;
  c.in_ = in[1];
  c.out_ = out[0];
  c.err_ = err[0];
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

RunResult run_process(const SpawnOptions& options, std::optional<std::chrono::milliseconds> timeout,
                      std::string_view input, size_t keep_bytes) {
  using clock = std::chrono::steady_clock;
  Child child = Child::spawn(options);
  RunResult result;
  // Without a time limit the deadline lies beyond any wait.
  const bool limited = timeout.has_value();
  const clock::time_point deadline = limited ? clock::now() + *timeout : clock::time_point::max();

  int in = child.stdin_fd();
  size_t written = 0;
  if (in >= 0) {
    if (input.empty()) {
      child.close_stdin();
      in = -1;
    } else {
      set_nonblocking(in);
    }
  }
  int out = child.stdout_fd(), err = child.stderr_fd();
  char buf[65536];
  while (out >= 0 || err >= 0 || in >= 0) {
    pollfd fds[4];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1, idx_sup = -1;
    if (out >= 0) idx_out = n, fds[n++] = {out, POLLIN, 0};
    if (err >= 0) idx_err = n, fds[n++] = {err, POLLIN, 0};
    if (in >= 0) idx_in = n, fds[n++] = {in, POLLOUT, 0};
    if (int sup = child.supervisor_fd(); sup >= 0) idx_sup = n, fds[n++] = {sup, POLLIN, 0};
    int wait_ms = -1;
    if (limited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
      wait_ms = left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    int r = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // A child that writes without pause keeps poll() from ever timing out,
    // so the limit is checked on every round.
    if (r == 0 || (limited && clock::now() >= deadline)) {
      child.kill();
      child.wait();
      result.timed_out = true;
      result.status = ExitStatus{};
      return result;
    }
    auto drain = [&](int idx, int& fd, std::string& sink, bool& dropped_text,
                     void (Child::*close_it)()) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) {
        size_t len = static_cast<size_t>(got);
        size_t keep = std::min(len, keep_bytes - std::min(keep_bytes, sink.size()));
        sink.append(buf, keep);
        if (!dropped_text)
          dropped_text = std::any_of(buf + keep, buf + len, [](char c) {
            return !(c == ' ' || (c >= '\t' && c <= '\r'));
          });
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        (child.*close_it)();
        fd = -1;
      }
    };
    if (idx_sup >= 0 && fds[idx_sup].revents) child.supervise();
    drain(idx_out, out, result.out, result.out_dropped_text, &Child::close_stdout);
    drain(idx_err, err, result.err, result.err_dropped_text, &Child::close_stderr);
    if (idx_in >= 0 && fds[idx_in].revents) {
      if (fds[idx_in].revents & (POLLERR | POLLHUP)) {
        child.close_stdin();
        in = -1;
      } else {
        ssize_t w = ::write(in, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
          child.close_stdin();
          in = -1;
        }
      }
    }
  }
  if (limited) {
    // Output is closed; wait for the exit within what is left of the limit.
    auto pause = std::chrono::microseconds(50);
    for (;;) {
      if (auto st = child.try_wait()) {
        result.status = *st;
        return result;
      }
      if (clock::now() >= deadline) {
        child.kill();
        child.wait();
        result.timed_out = true;
        return result;
      }
      child.pause_supervising(pause);
      pause = std::min(pause * 2, std::chrono::microseconds(5000));
    }
  }
  // Without a limit the child is waited for as long as it runs, its
  // requests answered meanwhile.
  while (child.supervisor_fd() >= 0) {
    if (auto st = child.try_wait()) {
      result.status = *st;
      return result;
    }
    child.pause_supervising(std::chrono::milliseconds(5));
  }
  result.status = child.wait();
  return result;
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
