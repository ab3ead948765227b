// run_process: one child run to its end under a deadline, its streams
// collected, its supervisor answered, a Ctrl-C passed on to its group.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#ifdef __linux__
#include <sys/signalfd.h>
#include <sys/syscall.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/fd.h"
#include "base/poll_alongside.h"
#include "base/process.h"

namespace kiv {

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

  // Appends the descriptors to poll at `fds[n]`, the child's end only with
  // `with_exit` (while its streams are open, what ends them counts, not its
  // end); returns the new count.
  int add(pollfd* fds, int n, bool with_exit) {
    first_ = n;
    for (int fd : {child_.supervisor_fd(), interrupt_.get(), stops_.get(), with_exit ? exit_.get() : -1})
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
    // What the line started ends with it, also a program that left its
    // group (GNU timeout, setsid).
    child_.kill_tree();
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
      n = watch_.add(fds, n, false);
      int r = poll_alongside(fds, static_cast<nfds_t>(n), poll_timeout());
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
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
      if (auto st = child_.try_wait()) {
        result_.status = *st;
        return true;
      }
      if (past_deadline()) return false;
      pollfd fds[Watch::kCount];
      const int n = watch_.add(fds, 0, true);
      int timeout = poll_timeout();
      if (!watch_.sees_exit()) {
        const int paced = static_cast<int>(pause.count());
        timeout = timeout < 0 ? paced : std::min(timeout, paced);
        pause = std::min(pause * 2, std::chrono::milliseconds(5));
      }
      if (poll_alongside(fds, static_cast<nfds_t>(n), timeout) > 0) watch_.answer(fds);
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

}  // namespace kiv
