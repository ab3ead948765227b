#include "mcp/server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/child_setup.h"
#include "base/error.h"

namespace kiv {

namespace {

// What the keeper and the server tell the starting process before the
// server's program runs: its pid, or why it could not start.
struct Report {
  int32_t kind;  // kPid or kErrno
  int32_t value;
};
constexpr int32_t kPid = 0;
constexpr int32_t kErrno = 1;

// The signals the keeper ignores: those that end our own process group, so
// that the keeper outlives us to end the server's group.
constexpr int kKeeperIgnores[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU};

// The descriptors of the keeper, in the order it sets them up.
constexpr int kLifelineFd = 3;
constexpr int kReportFd = 4;

// The paths execve tries in turn: the command itself when it names a
// path, else each folder we find our own programs in (never the project's).
std::vector<std::string> exec_candidates(const std::string& command) {
  if (command.empty()) return {};
  if (command.find('/') != std::string::npos) return {command};
  std::vector<std::string> out;
  for (const std::string& dir : own_program_folders()) out.push_back(dir + "/" + command);
  return out;
}

// Everything the forked processes use, made before the fork: after it only
// async-signal-safe calls run there.
struct Plan {
  std::vector<char*> candidates;
  std::vector<char*> argv;
  std::vector<char*> envp;
  int stdin_read = -1, stdout_write = -1, null_fd = -1, lifeline_read = -1, report_write = -1;
  int64_t grace_ms = kMcpEndGrace.count();
};

void write_report(int fd, int32_t kind, int32_t value) {
  Report r{kind, value};
  ssize_t n = ::write(fd, &r, sizeof r);
  (void)n;
}

int64_t now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Reaps every descendant that has ended, noting when `server` was one; true
// when none is left.
bool reap_all(pid_t server = -1, bool* server_ended = nullptr) {
  for (;;) {
    pid_t r = ::waitpid(-1, nullptr, WNOHANG);
    if (r > 0) {
      if (r == server && server_ended) *server_ended = true;
      continue;
    }
    return r < 0 && errno == ECHILD;
  }
}

// What the keeper reads and writes here runs in a forked child: system calls
// and buffers on the stack only.

bool ours(pid_t pid, pid_t keeper) {
  long ppid = 0, pgrp = 0;
  return pid != keeper && child_setup::parent_and_group(pid, ppid, pgrp) && (ppid == keeper || pgrp == keeper);
}

// Sends `sig` to every process of the server's: the members of the group
// but the keeper itself, and the keeper's children, among them descendants
// that left the group for a session of their own and came to the keeper
// when their parent ended. A process is signalled through a pidfd taken
// after it was seen to be ours and checked again, so that a pid used anew
// meanwhile is never hit.
void signal_descendants(pid_t keeper, int sig) {
  child_setup::for_each_numbered_entry("/proc", [&](long number, long) {
    const auto pid = static_cast<pid_t>(number);
    if (!ours(pid, keeper)) return true;
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
      if (errno == ENOSYS) ::kill(pid, sig);
      return true;
    }
    if (ours(pid, keeper)) ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0);
    ::close(pidfd);
    return true;
  });
}

void drain(int fd) {
  signalfd_siginfo info[8];
  while (::read(fd, info, sizeof info) > 0) {
  }
}

// Waits up to `ms` for every descendant to end; true when none is left.
bool wait_for_none(int sigfd, int64_t ms) {
  const int64_t deadline = now_ms() + ms;
  for (;;) {
    if (reap_all()) return true;
    int64_t left = deadline - now_ms();
    if (left <= 0) return false;
    pollfd p{sigfd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left));
    drain(sigfd);
  }
}

// Moves `fd` to `target` (which must be free of everything still needed).
void place(int fd, int target) {
  if (fd != target) ::dup2(fd, target);
}

[[noreturn]] void run_server(const Plan& plan, pid_t keeper) {
  // Ends with its keeper, should the keeper itself be killed.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != keeper) ::_exit(127);
  ::close(kLifelineFd);
  // What the keeper ignores, and what we ignore for ourselves, the server
  // gets at its default; each signal with a handler too.
  child_setup::reset_signal_actions(child_setup::signal_bits(kKeeperIgnores) |
                                    child_setup::signal_bits({SIGXFSZ, SIGCHLD}));
  child_setup::unblock_all_signals();
  // As execvp: a directory of PATH that lacks the program or denies it does
  // not end the search; a denial is the error when nothing ran.
  int err = ENOENT;
  bool denied = false;
  for (char* path : plan.candidates) {
    if (!path) break;
    ::execve(path, plan.argv.data(), plan.envp.data());
    err = errno;
    if (err == EACCES) denied = true;
    if (err != EACCES && err != ENOENT && err != ENOTDIR && err != ESTALE && err != ENODEV && err != ETIMEDOUT)
      break;
  }
  if (denied && (err == ENOENT || err == ENOTDIR)) err = EACCES;
  write_report(kReportFd, kErrno, err);
  ::_exit(127);
}

[[noreturn]] void run_keeper(const Plan& plan) {
  const pid_t self = ::getpid();
  // A group of its own, out of reach of the terminal's signals; and every
  // signal that ends our own process group is ignored here, so that the
  // keeper outlives us to end the server's group.
  ::setpgid(0, 0);
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  for (int sig : kKeeperIgnores) ::sigaction(sig, &ign, nullptr);
  // Orphans of the server come here, so that they can be waited for.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  // Descriptors: the server's standard streams on 0 to 2, the lifeline on 3,
  // the report pipe on 4; nothing else of ours stays open. Everything goes
  // above the targets first, so that no move overwrites another.
  int fds[5] = {plan.stdin_read, plan.stdout_write, plan.null_fd, plan.lifeline_read, plan.report_write};
  for (int& fd : fds) fd = ::fcntl(fd, F_DUPFD, 10);
  for (int i = 0; i < 5; ++i) place(fds[i], i);
  child_setup::close_from(5, child_setup::Closing::now);
  ::fcntl(kReportFd, F_SETFD, FD_CLOEXEC);
  ::fcntl(kLifelineFd, F_SETFD, FD_CLOEXEC);

  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &child, nullptr);
  int sigfd = ::signalfd(-1, &child, SFD_NONBLOCK | SFD_CLOEXEC);

  pid_t server = ::fork();
  if (server == 0) run_server(plan, self);
  if (server < 0) {
    write_report(kReportFd, kErrno, errno);
    ::_exit(127);
  }
  write_report(kReportFd, kPid, server);
  ::close(kReportFd);
  // The server's pipes stay with the server alone: its output must end when
  // it ends.
  int null_fd = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) ::dup2(null_fd, fd);
  if (null_fd > 2) ::close(null_fd);

  // Serving: until the lifeline closes, the server ends, or nothing of the
  // server is left.
  bool server_ended = false;
  for (;;) {
    pollfd p[2] = {{kLifelineFd, POLLIN, 0}, {sigfd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
    drain(sigfd);
    if (reap_all(server, &server_ended)) ::_exit(0);
    if (p[0].revents || server_ended) break;
  }
  // Ending: the server has had end of input with the closing of our end of
  // its stdin (and a server that ended by itself needs no grace): then what
  // is left of it gets SIGTERM (which the keeper ignores) and at last
  // SIGKILL. Whatever comes to the keeper meanwhile (the children of one
  // that ended) gets the signal too.
  if (!server_ended && wait_for_none(sigfd, plan.grace_ms)) ::_exit(0);
  for (int sig : {SIGTERM, SIGKILL}) {
    const int64_t deadline = now_ms() + plan.grace_ms * (sig == SIGKILL ? 20 : 1);
    for (;;) {
      signal_descendants(self, sig);
      if (reap_all()) ::_exit(0);
      int64_t left = deadline - now_ms();
      if (left <= 0) break;
      pollfd p{sigfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 50)));
      drain(sigfd);
    }
  }
  ::_exit(0);
}

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

}  // namespace

McpProcess McpProcess::start(const McpServerConfig& config) {
  SpawnOptions options;
  for (const auto& [key, value] : config.env) options.set_env.emplace_back(key, value);
  std::vector<std::string> env = child_environment(options);
  std::vector<std::string> candidates = exec_candidates(config.command);
  std::vector<std::string> args;
  args.push_back(config.command);
  args.insert(args.end(), config.args.begin(), config.args.end());

  Plan plan;
  for (auto& c : candidates) plan.candidates.push_back(c.data());
  plan.candidates.push_back(nullptr);
  for (auto& a : args) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  for (auto& e : env) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);

  int in[2] = {-1, -1}, out[2] = {-1, -1}, lifeline[2] = {-1, -1}, report[2] = {-1, -1};
  int null_fd = -1;
  auto close_all = [&] {
    for (int* p : {in, out, lifeline, report})
      for (int i = 0; i < 2; ++i) close_fd(p[i]);
    close_fd(null_fd);
  };
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(lifeline, O_CLOEXEC) != 0 ||
      ::pipe2(report, O_CLOEXEC) != 0 || (null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC)) < 0) {
    int err = errno;
    close_all();
    throw Error::from_errno(err);
  }
  plan.stdin_read = in[0];
  plan.stdout_write = out[1];
  plan.null_fd = null_fd;
  plan.lifeline_read = lifeline[0];
  plan.report_write = report[1];

  pid_t keeper = ::fork();
  if (keeper == 0) run_keeper(plan);
  int fork_err = errno;
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(null_fd);
  close_fd(lifeline[0]);
  close_fd(report[1]);
  if (keeper < 0) {
    close_all();
    throw Error::from_errno(fork_err);
  }
  // Also the starting process sets the group, so that it exists before
  // anything is sent to it.
  ::setpgid(keeper, keeper);

  McpProcess p;
  p.keeper_ = keeper;
  p.in_ = std::exchange(in[1], -1);
  p.out_ = std::exchange(out[0], -1);
  p.lifeline_ = std::exchange(lifeline[1], -1);

  // The report pipe ends once the server's program runs (its end closes on
  // exec) or it failed to start.
  int start_err = 0;
  Report r{};
  size_t got = 0;
  for (;;) {
    ssize_t n = ::read(report[0], reinterpret_cast<char*>(&r) + got, sizeof r - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    if (got < sizeof r) continue;
    got = 0;
    if (r.kind == kPid) p.server_ = r.value;
    if (r.kind == kErrno) start_err = r.value;
  }
  close_fd(report[0]);
  if (p.server_ < 0 && start_err == 0) start_err = ECHILD;
  // A program the user's PATH finds only in a folder of the project (an
  // activated virtualenv, node_modules/.bin) was not looked for there.
  if (start_err == ENOENT)
    if (std::optional<std::string> dir = project_folder_with_program(config.command))
      throw Error("「" + config.command + "」只在项目内的 PATH 目录中找到(" + *dir +
                  "):kiv 不从项目目录启动程序,请在配置中写绝对路径");
  if (start_err != 0) throw Error::from_errno(start_err);  // p ends the keeper
  return p;
}

McpProcess::McpProcess(Child child) : plain_(std::move(child)) {
  in_ = plain_.stdin_fd();
  out_ = plain_.stdout_fd();
  server_ = plain_.pid();
}

bool McpProcess::plain() const { return plain_.pid() > 0; }

McpProcess::McpProcess(McpProcess&& other) noexcept { *this = std::move(other); }

McpProcess& McpProcess::operator=(McpProcess&& other) noexcept {
  if (this != &other) {
    reset();
    plain_ = std::move(other.plain_);
    keeper_ = std::exchange(other.keeper_, -1);
    server_ = std::exchange(other.server_, -1);
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
    lifeline_ = std::exchange(other.lifeline_, -1);
  }
  return *this;
}

McpProcess::~McpProcess() { reset(); }

void McpProcess::reset() {
  begin_end();
  finish_end();
}

void McpProcess::begin_end() {
  if (plain()) {
    plain_.close_stdin();
    in_ = -1;
    return;
  }
  close_fd(in_);
  close_fd(lifeline_);
}

void McpProcess::finish_end() {
  if (plain()) {
    out_ = -1;
    plain_ = Child();  // closes its pipes, kills and reaps it
  } else if (keeper_ > 0) {
    int status;
    while (::waitpid(keeper_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  keeper_ = -1;
  server_ = -1;
  in_ = -1;
  close_fd(out_);
}

}  // namespace kiv
