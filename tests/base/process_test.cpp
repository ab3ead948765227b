#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>

#include "base/error.h"
#include "base/process.h"
#include "support/test_support.h"

namespace kiv {
namespace {

RunResult sh_run(const std::string& cmd, std::optional<std::chrono::milliseconds> t = std::nullopt,
                 std::string_view input = {}) {
  SpawnOptions o;
  o.argv = {"sh", "-c", cmd};
  if (!input.empty()) o.in = Stdio::pipe;
  return run_process(o, t, input);
}

TEST(Process, CollectsBothStreamsAndExitCode) {
  RunResult r = sh_run("echo out; echo err >&2; exit 3");
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_TRUE(r.status.exited);
  EXPECT_EQ(r.status.code, 3);
  EXPECT_FALSE(r.timed_out);
}

TEST(Process, LargeOutputOnBothStreamsDoesNotDeadlock) {
  RunResult r = sh_run("head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2; head -c 3000000 /dev/zero",
                       std::chrono::seconds(60));
  EXPECT_EQ(r.out.size(), 6000000u);
  EXPECT_EQ(r.err.size(), 3000000u);
  EXPECT_TRUE(r.status.success());
}

TEST(Process, KilledAtTheDeadline) {
  const char* cmds[] = {
      "sleep 200",
      // Output that never pauses must not hold off the deadline.
      "yes",
      // Output closed but the child still running.
      "exec >&- 2>&-; sleep 200",
  };
  for (const char* cmd : cmds) {
    auto start = std::chrono::steady_clock::now();
    RunResult r = sh_run(cmd, std::chrono::milliseconds(300));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(r.timed_out) << cmd;
    // Far below the commands' own end: only a missed deadline gets there,
    // not a loaded machine.
    EXPECT_LT(took, std::chrono::seconds(60)) << cmd;
  }
}

// A supervisor that answers each request line the child writes to one
// FIFO with "ok" on another.
class FifoSupervisor : public ChildSupervisor {
 public:
  explicit FifoSupervisor(const std::filesystem::path& dir) : dir_(dir) {
    ::mkfifo((dir / "req").c_str(), 0600);
    ::mkfifo((dir / "ans").c_str(), 0600);
  }
  ~FifoSupervisor() override {
    if (req_ >= 0) ::close(req_);
    if (ans_ >= 0) ::close(ans_);
  }
  void started(pid_t) override {
    // Read-write ends: neither open waits, and no end-of-file while the
    // child has not opened its end yet.
    req_ = ::open((dir_ / "req").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ans_ = ::open((dir_ / "ans").c_str(), O_RDWR | O_CLOEXEC);
  }
  int fd() const override { return req_; }
  void handle() override {
    char buf[64];
    for (ssize_t n; (n = ::read(req_, buf, sizeof buf)) > 0;)
      for (ssize_t i = 0; i < n; ++i)
        if (buf[i] == '\n') {
          ++answered;
          (void)!::write(ans_, "ok\n", 3);
        }
  }
  int answered = 0;

 private:
  std::filesystem::path dir_;
  int req_ = -1, ans_ = -1;
};

// A child that waits for its supervisor's answer goes on, whether it asks
// while its streams are open or after it closed them, with a limit or not.
TEST(Process, ASupervisedChildIsAnsweredWhileItIsWaitedFor) {
  struct Case {
    const char* script;
    bool limited;
  };
  const Case cases[] = {
      {"echo req > req; read a < ans; echo \"got $a\"", true},
      {"echo req > req; read a < ans; echo \"got $a\"", false},
      {"exec >&- 2>&-; echo req > req; read a < ans; test \"$a\" = ok", true},
      {"exec >&- 2>&-; echo req > req; read a < ans; test \"$a\" = ok", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    test::TempDir dir;
    auto supervisor = std::make_shared<FifoSupervisor>(dir.path());
    SpawnOptions o;
    o.argv = {"sh", "-c", c.script};
    o.cwd = dir.path().string();
    o.supervisor = supervisor;
    RunResult r = run_process(o, c.limited ? std::optional(std::chrono::milliseconds(120'000)) : std::nullopt);
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(r.status.success());
    EXPECT_EQ(supervisor->answered, 1);
    if (std::string_view(c.script).starts_with("echo")) {
      EXPECT_EQ(r.out, "got ok\n");
    }
  }
}

TEST(Process, SignalAndSigpipeDefault) {
  RunResult r = sh_run("kill -9 $$");
  EXPECT_FALSE(r.status.exited);
  EXPECT_EQ(r.status.signal, SIGKILL);
  ignore_sigpipe();
  RunResult p = sh_run("yes | head -1");
  EXPECT_EQ(p.out, "y\n");
  EXPECT_EQ(p.err, "");
}

TEST(Process, ChildrenGetTheFileSizeSignalBack) {
  test::TempDir dir;
  ignore_file_size_signal();
  // Ignored here, a child still ends at the signal when it writes past its
  // limit, as it would when started from a shell.
  RunResult r = sh_run("ulimit -f 1; exec head -c 4096 /dev/zero > " + (dir / "f").string());
  ::signal(SIGXFSZ, SIG_DFL);
  EXPECT_FALSE(r.status.exited) << r.err;
  EXPECT_EQ(r.status.signal, SIGXFSZ) << r.err;
}

TEST(Process, FeedsInputAndPassesEnvironmentChanges) {
  SpawnOptions o;
  o.argv = {"sh", "-c", "cat; echo \"[$FOO][${KIV_API_KEY-unset}]\""};
  o.in = Stdio::pipe;
  o.set_env = {{"FOO", "bar"}};
  test::EnvGuard key("KIV_API_KEY", "secret");
  RunResult r = run_process(o, std::nullopt, "hello\n");
  EXPECT_EQ(r.out, "hello\n[bar][unset]\n");
}

TEST(Process, WorkingDirectoryAndMissingProgram) {
  test::TempDir dir;
  SpawnOptions o;
  o.argv = {"pwd"};
  o.cwd = dir.path().string();
  EXPECT_EQ(run_process(o).out, dir.path().string() + "\n");
  SpawnOptions bad;
  bad.argv = {"/nonexistent/program"};
  EXPECT_THROW(run_process(bad), Error);
  EXPECT_TRUE(program_on_path("sh"));
  EXPECT_FALSE(program_on_path("no-such-program-kiv"));
}

TEST(Process, ChildrenInheritNoExtraDescriptors) {
  // Any descriptor of ours beyond 0-2 would be listed here.
  RunResult r = sh_run("ls /proc/self/fd | sort -n | tr '\\n' ' '");
  EXPECT_EQ(r.out, "0 1 2 3 ");  // 3 is ls's own directory handle
}

#ifdef __linux__
// A child started with a parent-death signal ends with the process that
// started it; one that cannot start still reports why.
TEST(Process, ParentDeathSignalEndsTheChildWithItsParent) {
  // The grandchild comes back to this process once its parent is gone.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t middle = ::fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    ::close(fds[0]);
    SpawnOptions o;
    o.argv = {"sleep", "1000"};
    o.out = Stdio::null;
    o.err = Stdio::null;
    o.parent_death_signal = SIGKILL;
    Child c = Child::spawn(o);
    pid_t pid = c.pid();
    c.detach();
    ::_exit(::write(fds[1], &pid, sizeof pid) == sizeof pid ? 0 : 1);
  }
  ::close(fds[1]);
  pid_t grandchild = -1;
  ssize_t n = ::read(fds[0], &grandchild, sizeof grandchild);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(middle, &status, 0), middle);
  ASSERT_EQ(n, static_cast<ssize_t>(sizeof grandchild));
  ASSERT_EQ(::waitpid(grandchild, &status, 0), grandchild);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);

  SpawnOptions missing;
  missing.argv = {"/nonexistent/kiv-no-program"};
  missing.parent_death_signal = SIGKILL;
  EXPECT_THROW(Child::spawn(missing), Error);
}
#endif

}  // namespace
}  // namespace kiv
