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
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/child_setup.h"
#include "base/child_start.h"
#include "base/error.h"
#include "base/group_keeper.h"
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

// A step before exec that does nothing: the start goes through our own
// start instead of posix_spawn.
class NoStep : public BeforeExec {
 public:
  KIV_BEFORE_EXEC int run(const char**) const noexcept override { return 0; }
};

class FailingStep : public BeforeExec {
 public:
  KIV_BEFORE_EXEC int run(const char** step) const noexcept override {
    *step = "the test's step";
    return EPERM;
  }
};

void no_op_handler(int) {}

// Whether the mask `field` of a /proc status text ("SigIgn", "SigBlk",
// "SigCgt") holds `sig`; nullopt when the field is missing.
std::optional<bool> in_mask(const std::string& status, std::string_view field, int sig) {
  size_t at = status.find(std::string(field) + ":\t");
  if (at == std::string::npos) return std::nullopt;
  unsigned long long mask = std::stoull(status.substr(at + field.size() + 2, 16), nullptr, 16);
  return (mask >> (sig - 1)) & 1;
}

// The ids /proc/<pid>/stat shows: after the command's name, which may
// hold anything, come the state, the parent, the group, the session and
// the terminal.
struct StatIds {
  pid_t pid = -1, group = -1, session = -1;
  long terminal = -1;
};

StatIds stat_ids(const std::string& stat) {
  StatIds ids;
  ids.pid = std::stoi(stat);
  std::istringstream rest(stat.substr(stat.rfind(')') + 1));
  char state;
  pid_t parent;
  rest >> state >> parent >> ids.group >> ids.session >> ids.terminal;
  return ids;
}

// Every start, through posix_spawn or through our own start (as contained
// children start), hands the child the same state: signals as a shell
// would, nothing blocked, its folder, only its standard streams.
TEST(Process, EitherStartGivesTheChildTheSameState) {
  test::TempDir dir;
  // What this process holds that the child must not: a handler, ignored
  // signals, a blocked one and an inheritable descriptor.
  test::SignalGuard handled(SIGUSR1, no_op_handler);
  test::SignalGuard pipe(SIGPIPE, SIG_IGN);
  test::SignalGuard file_size(SIGXFSZ, SIG_IGN);
  test::SignalGuard other(SIGUSR2, SIG_IGN);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGWINCH);
  ASSERT_EQ(::sigprocmask(SIG_BLOCK, &block, &old_mask), 0);
  const int stray = ::dup2(2, 57);
  ASSERT_EQ(stray, 57);

  const std::vector<std::string> status = {"cat", "/proc/self/status"};
  const std::vector<std::string> stat = {"cat", "/proc/self/stat"};
  struct Row {
    const char* name;
    std::vector<std::string> argv;
    std::function<void(const RunResult&)> check;
    ChildGroup group = ChildGroup::ours;
  };
  const Row rows[] = {
      {"a handled signal is at its default", status,
       [](const RunResult& r) {
         EXPECT_EQ(in_mask(r.out, "SigIgn", SIGUSR1), false);
         EXPECT_EQ(in_mask(r.out, "SigCgt", SIGUSR1), false);
       }},
      {"ignored SIGPIPE and SIGXFSZ are at their defaults", status,
       [](const RunResult& r) {
         EXPECT_EQ(in_mask(r.out, "SigIgn", SIGPIPE), false);
         EXPECT_EQ(in_mask(r.out, "SigIgn", SIGXFSZ), false);
       }},
      {"another ignored signal stays ignored", status,
       [](const RunResult& r) { EXPECT_EQ(in_mask(r.out, "SigIgn", SIGUSR2), true); }},
      {"nothing is blocked", status,
       [](const RunResult& r) { EXPECT_NE(r.out.find("SigBlk:\t0000000000000000\n"), std::string::npos) << r.out; }},
      {"the working folder", {"pwd"},
       [&](const RunResult& r) { EXPECT_EQ(r.out, dir.path().string() + "\n"); }},
      // 3 is ls's own handle on the folder.
      {"only the standard streams", {"ls", "/proc/self/fd"},
       [](const RunResult& r) { EXPECT_EQ(r.out, "0\n1\n2\n3\n"); }},
      {"our group", stat,
       [](const RunResult& r) {
         auto ids = stat_ids(r.out);
         EXPECT_EQ(ids.group, ::getpgrp());
         EXPECT_EQ(ids.session, ::getsid(0));
       }},
      {"a session of its own, without a terminal", stat,
       [](const RunResult& r) {
         auto ids = stat_ids(r.out);
         EXPECT_EQ(ids.group, ids.pid);
         EXPECT_EQ(ids.session, ids.pid);
         EXPECT_EQ(ids.terminal, 0);
       },
       ChildGroup::own},
      // No terminal here to take: a group of its own in our session.
      {"a group of its own", stat,
       [](const RunResult& r) {
         auto ids = stat_ids(r.out);
         EXPECT_EQ(ids.group, ids.pid);
         EXPECT_EQ(ids.session, ::getsid(0));
       },
       ChildGroup::foreground},
  };
  for (bool with_step : {false, true}) {
    SCOPED_TRACE(with_step ? "with a step before exec" : "plain");
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      SpawnOptions o;
      o.argv = row.argv;
      o.cwd = dir.path().string();
      if (with_step) o.before_exec = std::make_shared<NoStep>();
      o.group = row.group;
      RunResult r = run_process(o);
      EXPECT_TRUE(r.status.success()) << r.err;
      row.check(r);
    }
    SpawnOptions missing;
    missing.argv = {"kiv-no-such-program"};
    if (with_step) missing.before_exec = std::make_shared<NoStep>();
    EXPECT_EQ(test::error_text([&] { Child::spawn(missing); }), "No such file or directory (os error 2)");
  }
  // A step that fails: the program never runs, and the error names the step.
  SpawnOptions failing;
  failing.argv = {"sh", "-c", "echo ran > ran"};
  failing.cwd = dir.path().string();
  failing.before_exec = std::make_shared<FailingStep>();
  try {
    Child::spawn(failing);
    ADD_FAILURE() << "started";
  } catch (const BeforeExecFailed& e) {
    EXPECT_EQ(e.full_text(), "the test's step: Operation not permitted (os error 1)");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));

  ::close(stray);
  ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
}

// A plan the child would fault on in our memory never starts.
TEST(ProcessDeathTest, AStartPlanMissingAFieldStopsTheProgram) {
  detail::StartPlan plan;
  pid_t pid = -1;
  EXPECT_DEATH(detail::start_with_plan(plan, pid), "check failed: plan.fds != nullptr");
}

TEST(Process, ProgramOnPath) {
  EXPECT_TRUE(program_on_path("sh"));
  EXPECT_FALSE(program_on_path("no-such-program-kiv"));
}

// The pid a command wrote to `file`, once it did; 0 when it never did.
pid_t written_pid(const std::filesystem::path& file) {
  pid_t pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

// A child in a group of its own is ended with everything it started: at
// the deadline, when its leader ends (when asked to), and when we end.
TEST(Process, AGroupOfItsOwnEndsAsAWhole) {
  test::TempDir dir;
  const std::string background = "sleep 200 >/dev/null 2>&1 & echo $! > bg; ";
  for (ChildGroup group : {ChildGroup::own, ChildGroup::foreground}) {
    for (bool with_step : {false, true}) {
      SCOPED_TRACE(std::string(group == ChildGroup::own ? "own session" : "own group") +
                   (with_step ? ", with a step before exec" : ""));
      auto options = [&](const std::string& script) {
        SpawnOptions o;
        o.argv = {"sh", "-c", script};
        o.cwd = dir.path().string();
        o.in = Stdio::null;
        o.group = group;
        if (with_step) o.before_exec = std::make_shared<NoStep>();
        return o;
      };
      // At the deadline: the shell and what it left in the background.
      std::filesystem::remove(dir / "bg");
      RunResult r = run_process(options(background + "sleep 200"), std::chrono::milliseconds(500));
      EXPECT_TRUE(r.timed_out);
      // On a loaded machine the shell may be killed before it started the
      // background command; when it did, that one is gone too.
      if (pid_t bg = written_pid(dir / "bg"); bg > 0) {
        EXPECT_TRUE(test::wait_until([&] { return test::process_ended(bg); }));
      }

      // With its leader, when asked to.
      SpawnOptions ends = options(background);
      ends.end_group_with_leader = true;
      r = run_process(ends);
      EXPECT_TRUE(r.status.success());
      pid_t bg = written_pid(dir / "bg");
      ASSERT_GT(bg, 0);
      EXPECT_TRUE(test::wait_until([&] { return test::process_ended(bg); }));

      // Otherwise it goes on until we end.
      r = run_process(options(background));
      EXPECT_TRUE(r.status.success());
      bg = written_pid(dir / "bg");
      ASSERT_GT(bg, 0);
      EXPECT_FALSE(test::process_ended(bg));
      group_keeper::end_all();
      EXPECT_TRUE(test::wait_until([&] { return test::process_ended(bg); }));
    }
  }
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

// The parent and group of a process are its stat line's fields after the
// name, each read whole; a line cut before the group's field ended is not
// taken.
TEST(Process, StatLinesGiveParentAndGroupWhole) {
  struct Row {
    std::string_view line;
    bool read;
    long ppid, pgrp;
  };
  const Row rows[] = {
      {"1 (init) S 0 1 1 0 -1 4194560 ...", true, 0, 1},
      {"4242 (sh) S 4100 4123 4100 34816 4242 ...", true, 4100, 4123},
      {"3999999 (python3) R 3999990 3999991 3999991 0 -1 ...", true, 3999990, 3999991},
      {"77 (a b) c) S 7 88 77 0\n", true, 7, 88},
      {"77 (x) S 1 2) Z 9 1234 5 0", true, 9, 1234},
      {"77 ()) S 12 345 6", true, 12, 345},
      {"77 (sleep) S 4100 4123", false, 0, 0},
      {"77 (sleep) S 4100 41", false, 0, 0},
      {"77 (sleep) S 4100 ", false, 0, 0},
      {"77 (sleep) S", false, 0, 0},
      {"77 (sleep", false, 0, 0},
      {"", false, 0, 0},
      {"77 (sleep) S -1 5 0", false, 0, 0},
      {"77 (sleep) S 12345678901 5 0", false, 0, 0},
      {"77 (sleep)  S 1 5 0", false, 0, 0},
  };
  for (const Row& row : rows) {
    long ppid = -7, pgrp = -7;
    EXPECT_EQ(child_setup::parse_stat_parent_and_group(row.line, ppid, pgrp), row.read) << row.line;
    if (row.read) {
      EXPECT_EQ(ppid, row.ppid) << row.line;
      EXPECT_EQ(pgrp, row.pgrp) << row.line;
    }
  }
  // And from /proc: this process's own.
  long ppid = 0, pgrp = 0;
  ASSERT_TRUE(child_setup::parent_and_group(::getpid(), ppid, pgrp));
  EXPECT_EQ(ppid, ::getppid());
  EXPECT_EQ(pgrp, ::getpgrp());
}
#endif

}  // namespace
}  // namespace kiv
