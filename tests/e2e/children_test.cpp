// End to end: the children kiv starts, seen from outside with the built
// binary, a temporary HOME and a git repository as its project.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "support/e2e_gateway.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class Children : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(repo_);
    kiv::test::write_file(repo_ / "a.txt", "alpha\n");
    kiv::test::sh("git init -q && git add -A && git commit -qm init", repo_);
  }

  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"HOME", home_.path().string()},
            {"KIV_API_BASE", gateway_.base_url},
            {"KIV_MODEL", "kiv-test-model"},
            {"KIV_NO_UPDATE_CHECK", "1"},
            {"GIT_AUTHOR_NAME", "Kiv Test"},
            {"GIT_AUTHOR_EMAIL", "kiv@test.invalid"},
            {"GIT_COMMITTER_NAME", "Kiv Test"},
            {"GIT_COMMITTER_EMAIL", "kiv@test.invalid"}};
  }

  // The content of the tool results the gateway was sent, in order.
  std::vector<std::string> tool_results() const {
    std::vector<std::string> out;
    auto reqs = gateway_.requests();
    if (reqs.empty()) return out;
    for (const json& m : reqs.back()["json"]["messages"])
      if (m["role"] == "tool") out.push_back(m["content"]);
    return out;
  }

  kiv::test::TempDir home_;
  kiv::test::TempDir work_;
  fs::path repo_ = work_ / "proj";
  kiv::test::ScriptedGateway gateway_{KIV_TEST_GATEWAY, work_.path(), 120, "http://127.0.0.1:9/v1"};
};

// A program (kiv's interactive shell, or the user's shell that starts it)
// on a pseudo-terminal that is its controlling terminal, as a user's
// terminal runs it; what it writes is read all the while.
class OnTerminal {
 public:
  OnTerminal(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
             const fs::path& cwd) {
    // Ours, with `env` in place of what it names.
    std::vector<std::string> vars;
    for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      std::string_view name = entry.substr(0, entry.find('='));
      bool replaced = false;
      for (const auto& [k, v] : env) replaced = replaced || name == k;
      if (!replaced) vars.emplace_back(entry);
    }
    std::vector<std::string> args = argv;
    std::vector<char*> cargv, cenv;
    for (auto& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& v : vars) cenv.push_back(v.data());
    cenv.push_back(nullptr);
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      if (::chdir(cwd.c_str()) == 0) ::execve(cargv[0], cargv.data(), cenv.data());
      ::_exit(127);
    }
  }
  ~OnTerminal() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }

  void type(std::string_view text) { ASSERT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size())); }

  // Reads until `text` came; false when it did not within the generous cap.
  bool wait_for(std::string_view text) {
    return kiv::test::wait_until([&] {
      read_available();
      return out_.find(text) != std::string::npos;
    });
  }

  // Waits for the program to end (reading what it writes); its wait
  // status.
  int wait_end() {
    int status = 0;
    kiv::test::wait_until([&] {
      read_available();
      return ::waitpid(pid_, &status, WNOHANG) == pid_;
    });
    ended_ = true;
    return status;
  }

  const std::string& output() const { return out_; }
  pid_t pid() const { return pid_; }

 private:
  void read_available() {
    char buf[4096];
    for (;;) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return;
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return;
      out_.append(buf, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int master_ = -1;
  bool ended_ = false;
  std::string out_;
};

json tool_call(const std::string& id, const std::string& name, const json& arguments) {
  return {{"id", id}, {"name", name}, {"arguments", arguments.dump()}};
}

// With the project first in PATH (as "." and by its own path), the
// programs kiv starts by name are still the user's: the project's own
// git, sh, search programs and an MCP server named by the user's
// configuration never run.
TEST_F(Children, ProgramsKivStartsAreNeverTheProjects) {
  const fs::path marks = work_ / "marks";
  fs::create_directory(marks);
  kiv::test::write_file(home_.path() / ".kiv" / "config.toml", "[mcp.servers.m]\ncommand = \"kiv-test-server\"\n");
  for (const char* name : {"git", "sh", "rg", "grep", "kiv-test-server"}) {
    kiv::test::write_file(repo_ / name, "#!/bin/sh\necho ran >> '" + (marks / name).string() + "'\n");
    fs::permissions(repo_ / name, fs::perms::owner_all);
  }
  const char* path = std::getenv("PATH");
  const std::string hostile_path = ".:" + repo_.string() + ":" + (path ? path : "/usr/bin:/bin");
  gateway_.start({{"replies",
                   {{{"tool_calls", {tool_call("c1", "bash", {{"command", "echo hi"}})}}},
                    {{"tool_calls", {tool_call("c2", "grep", {{"pattern", "alp"}})}}},
                    {{"text", "完成"}}}}});
  auto env = this->env();
  env.emplace_back("PATH", hostile_path);
  kiv::test::Run r = kiv::test::run({KIV_BINARY, "-p", "--yes", "看看"}, env, repo_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "完成\n");
  std::vector<std::string> results = tool_results();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], "hi\n");
  EXPECT_EQ(results[1], "./a.txt:1:alpha");
  // The checkpoint ran the user's git; the server was not started, and
  // the user is told why and what to write instead.
  EXPECT_TRUE(kiv::test::contains(r.err, "已建检查点")) << r.err;
  EXPECT_TRUE(kiv::test::contains(r.err, "无法启动 MCP server「m」(kiv-test-server): 「kiv-test-server」只在项目内的 PATH 目录中找到(" +
                                             fs::canonical(repo_).string() +
                                             "):kiv 不从项目目录启动程序,请在配置中写绝对路径"))
      << r.err;
  EXPECT_TRUE(fs::is_empty(marks)) << fs::directory_iterator(marks)->path();

  // Started in a subfolder: a folder of the same repository above it (a
  // virtualenv's or node_modules' bin) is the repository's too.
  fs::create_directories(repo_ / "sub");
  fs::create_directories(repo_ / ".venv/bin");
  fs::copy_file(repo_ / "git", repo_ / ".venv/bin/git");
  auto sub_env = this->env();
  sub_env.emplace_back("PATH", (repo_ / ".venv/bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
  kiv::test::Run listed = kiv::test::run({KIV_BINARY, "checkpoint", "list"}, sub_env, repo_ / "sub");
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_TRUE(fs::is_empty(marks)) << fs::directory_iterator(marks)->path();
}

// Marks for the sleeps of one test, each an argument no other process
// has: 3102, then this process's pid, then a count.
std::string next_mark() {
  static int count = 0;
  return "3102" + std::to_string(::getpid()) + std::to_string(count++);
}

// What a plain line leaves running ends when kiv ends, however it ends:
// in the line's group, and what left it and lost its parent (setsid -f, a
// double fork whose middle ended).
TEST_F(Children, WhatALineLeftRunningEndsWithKiv) {
  // A test run started in the background inherits Ctrl-C ignored; kiv must
  // meet it as a terminal's foreground job does.
  kiv::test::SignalGuard ctrl_c(SIGINT, SIG_DFL);
  for (int how : {0, SIGINT, SIGTERM, SIGKILL}) {
    SCOPED_TRACE(how == 0 ? "normal end" : strsignal(how));
    json second = how == 0 ? json{{"text", "完成"}} : json{{"hang", true}};
    const std::string escaped = next_mark(), double_forked = next_mark();
    const std::string command = "sleep 1000 >/dev/null 2>&1 & echo $!; setsid -f sleep " + escaped +
                                " >/dev/null 2>&1; (setsid sleep " + double_forked + " >/dev/null 2>&1 &)";
    gateway_.start({{"replies", {{{"tool_calls", {tool_call("c1", "bash", {{"command", command}})}}}, second}}});
    kiv::SpawnOptions o;
    o.argv = {KIV_BINARY, "-p", "--yes", "起个后台"};
    o.cwd = repo_.string();
    o.set_env = env();
    o.in = kiv::Stdio::null;
    o.out = kiv::Stdio::null;
    o.err = kiv::Stdio::null;
    // Its own group, as a terminal's foreground job.
    o.group = kiv::ChildGroup::own;
    kiv::Child kiv = kiv::Child::spawn(o);
    // Once the line's result went back, the line has ended.
    ASSERT_TRUE(kiv::test::wait_until([&] { return gateway_.requests().size() >= 2; }));
    const pid_t bg = std::stoi(tool_results().at(0));
    if (how != 0) {
      // kiv waits for the gateway; what the line left runs meanwhile.
      ASSERT_FALSE(kiv::test::process_ended(bg));
      ASSERT_TRUE(kiv::test::wait_until([&] {
        return !kiv::test::processes_running(escaped).empty() && !kiv::test::processes_running(double_forked).empty();
      }));
      ASSERT_EQ(::kill(-kiv.pid(), how), 0);
    }
    kiv::ExitStatus st = kiv.wait();
    if (how == 0) {
      EXPECT_TRUE(st.success());
    } else {
      EXPECT_EQ(st.signal, how);
    }
    EXPECT_TRUE(kiv::test::wait_until([&] {
      return kiv::test::process_ended(bg) && kiv::test::processes_running(escaped).empty() &&
             kiv::test::processes_running(double_forked).empty();
    }));
    gateway_.stop();
  }
}

// What left the line's group and lost its parent ends with the line at its
// time limit, and with kiv at a Ctrl-C while the line runs.
TEST_F(Children, WhatLeftTheLineEndsAtItsTimeLimitAndCtrlC) {
  kiv::test::SignalGuard ctrl_c(SIGINT, SIG_DFL);
  for (bool interrupted : {false, true}) {
    SCOPED_TRACE(interrupted ? "Ctrl-C" : "time limit");
    const std::string escaped = next_mark(), double_forked = next_mark();
    const std::string command = "setsid -f sleep " + escaped + " >/dev/null 2>&1; (setsid sleep " + double_forked +
                                " >/dev/null 2>&1 &); sleep 40";
    auto gone = [&] {
      return kiv::test::processes_running(escaped).empty() && kiv::test::processes_running(double_forked).empty();
    };
    gateway_.start({{"replies",
                     {{{"tool_calls", {tool_call("c1", "bash", {{"command", command}, {"timeout_secs", interrupted ? 600 : 2}})}}},
                      {{"text", "完成"}}}}});
    if (!interrupted) {
      kiv::test::Run r = kiv::test::run({KIV_BINARY, "-p", "--yes", "跑一下"}, env(), repo_);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(tool_results(), std::vector<std::string>{"错误: 命令超时(2s)已终止"});
    } else {
      kiv::SpawnOptions o;
      o.argv = {KIV_BINARY, "-p", "--yes", "跑一下"};
      o.cwd = repo_.string();
      o.set_env = env();
      o.in = kiv::Stdio::null;
      o.out = kiv::Stdio::null;
      o.err = kiv::Stdio::null;
      o.group = kiv::ChildGroup::own;
      kiv::Child kiv = kiv::Child::spawn(o);
      ASSERT_TRUE(kiv::test::wait_until([&] {
        return !kiv::test::processes_running(escaped).empty() && !kiv::test::processes_running(double_forked).empty();
      }));
      ASSERT_EQ(::kill(-kiv.pid(), SIGINT), 0);
      EXPECT_EQ(kiv.wait().signal, SIGINT);
    }
    EXPECT_TRUE(kiv::test::wait_until(gone));
    gateway_.stop();
  }
}

// The user's own "!" line on kiv's terminal holds it while it runs: it
// reads what the user types, takes Ctrl-Z as a job does (never left
// stopped with the terminal; under a job-control shell kiv stops with it
// and both come back with "fg") and Ctrl-C, after which kiv records the
// line and ends as before.
TEST_F(Children, TheUsersOwnLineHoldsTheTerminal) {
  kiv::test::SignalGuard ctrl_c(SIGINT, SIG_DFL);
  const fs::path audit = home_.path() / ".kiv" / "audit.jsonl";
  gateway_.start({{"replies", json::array()}});
  enum class Way { input, stop, stop_under_shell };
  for (Way way : {Way::input, Way::stop, Way::stop_under_shell}) {
    SCOPED_TRACE(way == Way::input ? "input" : way == Way::stop ? "Ctrl-Z, then input" : "Ctrl-Z, fg, then input");
    fs::remove(repo_ / "reading");
    const bool shell = way == Way::stop_under_shell;
    auto vars = env();
    vars.emplace_back("PS1", "$ ");
    OnTerminal term(shell ? std::vector<std::string>{"/bin/bash", "--norc", "--noprofile", "-i"}
                          : std::vector<std::string>{KIV_BINARY, "--yes"},
                    vars, repo_);
    if (shell) term.type(std::string(KIV_BINARY) + " --yes\n");
    term.type("!touch reading; read x; echo \"got:[$x]\"\n");
    ASSERT_TRUE(kiv::test::wait_until([&] { return fs::exists(repo_ / "reading"); }));
    if (way != Way::input) term.type("\x1a");
    if (shell) {
      EXPECT_TRUE(term.wait_for("Stopped")) << term.output();
      term.type("fg\n");
    }
    term.type("typed\n");
    EXPECT_TRUE(term.wait_for("got:[typed]")) << term.output();
    term.type("/quit\n");
    if (shell) term.type("exit\n");
    int status = term.wait_end();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << term.output();
  }

  fs::remove(audit);
  OnTerminal kiv({KIV_BINARY, "--yes"}, env(), repo_);
  const std::string command = "echo $$ > line; sleep 120";
  kiv.type("!" + command + "\n");
  pid_t line = 0;
  ASSERT_TRUE(kiv::test::wait_until([&] {
    std::ifstream(repo_ / "line") >> line;
    return line > 0 && kiv::test::group_runs(line, "sleep");
  }));
  kiv.type("\x03");
  int status = kiv.wait_end();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status << kiv.output();
  EXPECT_TRUE(kiv::test::wait_until([&] { return kiv::test::live_group_members(line) == 0; }));
  std::vector<std::string> records = kiv::test::lines_of(kiv::test::read_file(audit));
  ASSERT_EQ(records.size(), 1u);
  json record = json::parse(records[0]);
  EXPECT_EQ(record["target"], command);
  EXPECT_TRUE(record["exit"].is_null());
}

}  // namespace
