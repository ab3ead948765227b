#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>

#include "base/group_keeper.h"
#include "support/test_support.h"
#include "tools/builtin_tools.h"
#include "tools/shell.h"

namespace kiv {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

TEST(ShellCommand, OutputSectionsAndExitCodes) {
  TempDir dir;
  struct Case {
    const char* command;
    std::string text;
    std::optional<int> code;
  };
  const Case cases[] = {
      {"echo hello", "hello\n", 0},
      {"true", "(无输出,执行成功)", 0},
      {"printf '  \\n'", "(无输出,执行成功)", 0},
      {"exit 1", "\n[exit code: 1]", 1},
      {"echo out; echo err >&2; exit 3", "out\n\n[stderr]\nerr\n\n[exit code: 3]", 3},
      {"echo oops >&2", "\n[stderr]\noops\n", 0},
      {"echo ok; printf ' \\n\\t' >&2", "ok\n", 0},
      {"kill -TERM $$", "\n[exit code: -1]", std::nullopt},
      {"printf 'a\\377b'", "a\xEF\xBF\xBD" "b", 0},
      {"pwd", dir.path().string() + "\n", 0},
      {"yes | head -1", "y\n", 0},  // no "Broken pipe" noise from yes
  };
  for (const auto& c : cases) {
    ShellResult r = run_shell_command(std::nullopt, dir.path(), c.command);
    EXPECT_EQ(r.text, c.text) << c.command;
    EXPECT_EQ(r.exit_code, c.code) << c.command;
  }
}

TEST(ShellCommand, InheritsNoDescriptorOfOurs) {
  TempDir dir;
  int fd = ::dup2(2, 57);  // inheritable, unlike the program's own descriptors
  ASSERT_EQ(fd, 57);
  ShellResult r = run_shell_command(std::nullopt, dir.path(), "[ -e /proc/self/fd/57 ] && echo leaked || echo clean");
  ::close(fd);
  EXPECT_EQ(r.text, "clean\n");
}

TEST(ShellCommand, StartFailures) {
  TempDir dir;
  ShellResult r = run_shell_command(std::nullopt, dir / "missing", "echo hi");
  EXPECT_EQ(r.text, "错误: No such file or directory (os error 2)");
  EXPECT_EQ(r.exit_code, std::nullopt);
  r = run_shell_command(std::nullopt, dir.path(), std::string("echo a\0; echo b", 15));
  EXPECT_EQ(r.text.rfind("错误: ", 0), 0u);
  EXPECT_EQ(r.exit_code, std::nullopt);
}

// The time limit ends the whole line: the shell and what it started, in
// the background too.
TEST(ShellCommand, TimeLimitEndsTheWholeLine) {
  TempDir dir;
  fs::path pid_file = dir / "pid";
  auto start = std::chrono::steady_clock::now();
  // Two commands keep the shell from replacing itself by sleep, which runs
  // far longer than any loaded machine delays the kill.
  ShellResult r = run_shell_command(
      1, dir.path(), "echo $$ > pid; sleep 200 >/dev/null 2>&1 & echo $! > bg; sleep 200; true");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.text, "错误: 命令超时(1s)已终止");
  EXPECT_EQ(r.exit_code, std::nullopt);
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(100));
  // Reaped: no child of ours is left. On a loaded machine the shell may be
  // killed before it wrote its pid; when it did, that process is gone too.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  for (const char* name : {"pid", "bg"}) {
    pid_t pid = 0;
    std::ifstream(dir / name) >> pid;
    if (pid > 0) {
      EXPECT_TRUE(test::wait_until([&] { return test::process_ended(pid); })) << name;
    }
  }

  // A program that left the line's group (GNU timeout takes a group of its
  // own) ends at the limit too, contained or not.
  for (Containment how : {Containment::none, Containment::read_only}) {
    SCOPED_TRACE(how == Containment::none ? "plain" : "contained");
    const std::string mark = how == Containment::none ? "301.417" : "301.419";
    r = run_shell_command(1, dir.path(), "timeout 300 sleep " + mark + "; true", ShellInput::none, how);
    EXPECT_EQ(r.text, "错误: 命令超时(1s)已终止");
    EXPECT_TRUE(test::wait_until([&] { return test::processes_running(mark).empty(); }))
        << test::processes_running(mark).size();
  }

  // Zero is a limit of zero seconds, not the absence of one.
  r = run_shell_command(0, dir.path(), "sleep 3");
  EXPECT_EQ(r.text, "错误: 命令超时(0s)已终止");
  // A huge limit is no limit in practice, and still works.
  r = run_shell_command(UINT64_MAX, dir.path(), "echo fine");
  EXPECT_EQ(r.text, "fine\n");
}

// What a line leaves running in the background: a contained line's ends
// with it, a plain line's goes on (until we end).
TEST(ShellCommand, WhatALineLeavesRunning) {
  TempDir dir;
  for (Containment how : {Containment::read_only, Containment::none}) {
    SCOPED_TRACE(how == Containment::none ? "plain" : "contained");
    ShellResult r = run_shell_command(30, dir.path(), "sleep 200 >/dev/null 2>&1 & echo $!", ShellInput::none, how);
    ASSERT_EQ(r.exit_code, 0) << r.text;
    const pid_t bg = std::stoi(r.text);
    if (how == Containment::none) {
      EXPECT_FALSE(test::process_ended(bg));
      ::kill(bg, SIGKILL);
    } else {
      EXPECT_TRUE(test::wait_until([&] { return test::process_ended(bg); }));
    }
  }
}

// No child of ours is left, not even one that ended unreaped.
bool no_child_left() {
  errno = 0;
  return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// What left the line's group and lost its parent (setsid -f, a double fork
// whose middle ended) comes to us and is still the line's: ended at the
// time limit, with a contained line when it ends, else when we end; and
// reaped by us. A contained line cannot leave its group, but what it
// double-forks comes to us all the same.
TEST(ShellCommand, WhatLeavesTheLineStaysOurs) {
  TempDir dir;
  int marks = 0;
  auto next_mark = [&] { return std::to_string(3'000'000 + (::getpid() % 100'000) * 10 + marks++); };
  struct Way {
    const char* name;
    std::string (*escape)(const std::string& mark);
    Containment how;
  };
  const Way ways[] = {
      {"setsid -f", [](const std::string& m) { return "setsid -f sleep " + m; }, Containment::none},
      {"double fork into a session", [](const std::string& m) { return "(setsid sleep " + m + " &)"; },
       Containment::none},
      {"double fork", [](const std::string& m) { return "(sleep " + m + " &)"; }, Containment::none},
      {"contained double fork", [](const std::string& m) { return "(sleep " + m + " &)"; },
       Containment::read_only},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    // At the time limit.
    std::string mark = next_mark();
    ShellResult r = run_shell_command(2, dir.path(), way.escape(mark) + " >/dev/null 2>&1; sleep 40; true",
                                      ShellInput::none, way.how);
    EXPECT_EQ(r.text, "错误: 命令超时(2s)已终止");
    EXPECT_TRUE(no_child_left());
    EXPECT_TRUE(test::wait_until([&] { return test::processes_running(mark).empty(); }));

    // Once the line has ended.
    mark = next_mark();
    r = run_shell_command(60, dir.path(), way.escape(mark) + " >/dev/null 2>&1; true", ShellInput::none, way.how);
    EXPECT_EQ(r.exit_code, 0) << r.text;
    if (way.how == Containment::none) {
      // It goes on until we end, as what stays in the line's group does.
      EXPECT_TRUE(test::wait_until([&] { return !test::processes_running(mark).empty(); }));
      group_keeper::end_all();
    } else {
      EXPECT_TRUE(no_child_left());
    }
    EXPECT_TRUE(test::wait_until([&] { return test::processes_running(mark).empty(); }));
    // Once ended, it is reaped when the next line starts.
    EXPECT_TRUE(test::wait_until([&] {
      run_shell_command(60, dir.path(), "true");
      return no_child_left();
    }));
  }
}

TEST(ShellCommand, LargeOutputOnBothStreams) {
  TempDir dir;
  // Both pipes are drained at once: a reader stuck on one would leave the
  // command blocked on the other until its time limit, and no exit code.
  ShellResult r = run_shell_command(
      120, dir.path(), "i=0; while [ $i -lt 4 ]; do head -c 1000000 /dev/zero | tr '\\0' o; "
                       "head -c 1000000 /dev/zero | tr '\\0' e >&2; i=$((i+1)); done");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.text, std::string(50000, 'o') + "\n……(输出过长已截断)");

  // The cap counts characters, never splitting one.
  r = run_shell_command(std::nullopt, dir.path(), "i=0; while [ $i -lt 30000 ]; do printf '汉字'; i=$((i+1)); done");
  std::string expected;
  for (int i = 0; i < 25000; ++i) expected += "汉字";
  EXPECT_EQ(r.text, expected + "\n……(输出过长已截断)");
}

TEST(ShellCommand, EndlessOutputStopsAtTheLimit) {
  TempDir dir;
  // Far more output than is ever shown: only the first part is kept, but
  // what comes after it still decides whether the output was blank.
  ShellResult r = run_shell_command(std::nullopt, dir.path(), "head -c 20000000 /dev/zero | tr '\\0' ' '; echo end");
  EXPECT_EQ(r.text, std::string(50000, ' ') + "\n……(输出过长已截断)");
  r = run_shell_command(std::nullopt, dir.path(), "head -c 20000000 /dev/zero | tr '\\0' ' '");
  EXPECT_EQ(r.text, "(无输出,执行成功)");
  r = run_shell_command(std::nullopt, dir.path(), "head -c 20000000 /dev/zero | tr '\\0' '\\n' >&2; echo x >&2");
  EXPECT_EQ(r.text, "\n[stderr]\n" + std::string(49990, '\n') + "\n……(输出过长已截断)");
  r = run_shell_command(1, dir.path(), "yes");
  EXPECT_EQ(r.text, "错误: 命令超时(1s)已终止");
}

TEST(ShellCommand, BashToolRunsInTheProject) {
  TempDir project;
  std::vector<TodoItem> todos;
  EXPECT_EQ(execute_builtin_tool(BashCall{"echo hi > made.txt; cat made.txt", {}}, project.path(), todos), "hi\n");
  EXPECT_EQ(execute_builtin_tool(BashCall{"sleep 3", 0}, project.path(), todos), "错误: 命令超时(0s)已终止");
}

}  // namespace
}  // namespace kiv
