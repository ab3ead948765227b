// Which calls run contained, and what that changes: the decision's flag, the
// git reads whose configuration names a program, the built-in tools that
// open their paths beneath the project, and the agent's run of a call.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

#include <gtest/gtest.h>

#include "agent/engine_fixture.h"
#include "agent/loop.h"
#include "agent/tool_calls.h"
#include "sandbox/open_beneath.h"
#include "sandbox/sandbox.h"
#include "support/test_support.h"
#include "tools/shell.h"
#include "tools/builtin_tools.h"
#include "trust/decision.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// Containment as the test wants it, for the scope.
class InForce {
 public:
  // Passing nullopt on destruction drops the override, so the next in_force call works its answer
  // out again, which the filter test below relies on.
  explicit InForce(bool value) { sandbox::override_in_force(value); }
  ~InForce() { sandbox::override_in_force(std::nullopt); }
};

RuleSet rules(const fs::path& project, PermissionMode mode, const std::vector<std::string>& allow = {}) {
  BuiltRuleSet built = build_rule_sets(project.string(), mode, allow, {}, {});
  // Every allow pattern must parse, so a mistyped pattern in the table fails the test instead of
  // changing the decision.
  EXPECT_TRUE(built.invalid.empty());
  // The BuiltRuleSet is a local copy, so its rules are moved out.
  return std::move(built.rules);
}

class ContainedPolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    project_ = fs::canonical(tmp_.path()) / "proj";
    test::write_file(project_ / "README.md", "# demo\n");
    // The fake home supplies an identity, so the commit works without the machine's git
    // configuration.
    test::write_file(git_config_.home() / ".gitconfig", "[user]\n\tname = T\n\temail = t@example.invalid\n");
    test::sh("git init -q -b main && git add -A && git -c commit.gpgsign=false commit -q -m one", project_);
  }
  test::NoMachineGitConfig git_config_;
  test::TempDir tmp_;
  fs::path project_;
};

// The table shows that an allowed line runs contained only when every part is a plain read, such
// as ls, cat, wc or git status, even under yolo; any part allowed only by yolo, by a user rule or
// by a read outside the project runs uncontained, and no ask in the table is contained.
TEST_F(ContainedPolicy, OnlyWhatTheReadOnlyPathsAllowIsContained) {
  InForce on(true);
  using M = PermissionMode;
  struct Case {
    M mode;
    ActionKind kind;
    const char* target;
    std::vector<std::string> allow;
    Verdict verdict;
    bool contained;
  } cases[] = {
      {M::default_, ActionKind::bash, "ls -la", {}, Verdict::allow, true},
      {M::default_, ActionKind::bash, "cat README.md | wc -l && git status", {}, Verdict::allow, true},
      {M::yolo, ActionKind::bash, "git log --oneline", {}, Verdict::allow, true},
      {M::yolo, ActionKind::bash, "ls; make", {}, Verdict::allow, false},
      {M::default_, ActionKind::bash, "npm test", {"Bash(npm test:*)"}, Verdict::allow, false},
      {M::default_, ActionKind::bash, "ls && npm test", {"Bash(npm test:*)"}, Verdict::allow, false},
      {M::default_, ActionKind::bash, "make", {}, Verdict::ask, false},
      {M::default_, ActionKind::read, "README.md", {}, Verdict::allow, true},
      {M::default_, ActionKind::read, "/etc/hostname", {"Read(/etc/**)"}, Verdict::allow, false},
      {M::yolo, ActionKind::read, "/etc/hostname", {}, Verdict::allow, false},
      {M::accept_edits, ActionKind::edit, "src/new.txt", {}, Verdict::allow, true},
      {M::yolo, ActionKind::edit, "src/new.txt", {}, Verdict::allow, false},
      {M::default_, ActionKind::edit, "src/new.txt", {}, Verdict::ask, false},
  };
  for (const auto& c : cases) {
    PermissionDecision d = decide_permission(rules(project_, c.mode, c.allow), c.kind, c.target);
    EXPECT_EQ(d.verdict, c.verdict) << c.target << ": " << d.reason;
    EXPECT_EQ(d.contained, c.contained) << c.target << ": " << d.reason;
  }
}

TEST_F(ContainedPolicy, GitReadsWhoseConfigurationNamesAProgramRunUnaskedOnlyContained) {
  // core.sshCommand and the textconv driver both name programs that a git read may start.
  test::sh("git config core.sshCommand 'ssh -i key' && git config diff.trap.textconv ./conv", project_);
  const char* reads[] = {"git log --oneline", "git status", "git diff", "git show --stat", "git branch"};
  {
    InForce on(true);
    for (const char* line : reads) {
      PermissionDecision d = decide_permission(rules(project_, PermissionMode::default_), ActionKind::bash, line);
      EXPECT_EQ(d.verdict, Verdict::allow) << line << ": " << d.reason;
      EXPECT_TRUE(d.contained) << line;
    }
    // On a line that will not run contained, the program would start
    // unconfined: it asks.
    PermissionDecision mixed = decide_permission(rules(project_, PermissionMode::default_, {"Bash(npm test:*)"}),
                                                 ActionKind::bash, "npm test && git log");
    EXPECT_EQ(mixed.verdict, Verdict::ask) << mixed.reason;
    // The reason quotes the offending segment in 「」 brackets, followed by the shared reason text.
    EXPECT_EQ(mixed.reason, std::string("「git log」") + kGitStartsProgramReason);
    // yolo runs it as it did, by the mode, uncontained.
    PermissionDecision yolo = decide_permission(rules(project_, PermissionMode::yolo), ActionKind::bash, "git log");
    EXPECT_EQ(yolo.verdict, Verdict::allow);
    EXPECT_FALSE(yolo.contained);
  }
  // With containment off, nothing could confine the started program, so every one of the same
  // reads asks.
  InForce off(false);
  for (const char* line : reads) {
    PermissionDecision d = decide_permission(rules(project_, PermissionMode::default_), ActionKind::bash, line);
    EXPECT_EQ(d.verdict, Verdict::ask) << line << ": " << d.reason;
  }
}

// Where the kernel offers Landlock but refuses to apply it (a container's
// own seccomp profile), nothing is contained, as on a kernel without it:
// the policy alone decides, and a line it allows runs instead of failing.
TEST_F(ContainedPolicy, WhereTheRulesCannotBeAppliedThePolicyAloneDecides) {
  if (!sandbox::in_force()) GTEST_SKIP() << "the kernel offers no containment here";
  // The filter runs in a child because a seccomp filter can never be removed from a process once
  // loaded.
  const std::string got = test::text_from_child([&] {
    // The filter loads the syscall number; if it equals landlock_restrict_self the jump offset 0
    // reaches the EPERM return, and otherwise offset 1 skips to allow.
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_landlock_restrict_self, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {sizeof code / sizeof code[0], code};
    // PR_SET_NO_NEW_PRIVS must be set before an unprivileged process may load a seccomp filter.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
      return std::string("the filter did not load");
    sandbox::override_in_force(std::nullopt);  // tried again under the filter
    std::string out = sandbox::in_force() ? "in force\n" : "off: " + sandbox::why_not_in_force() + "\n";
    PermissionDecision d = decide_permission(rules(project_, PermissionMode::default_), ActionKind::bash,
                                             "cat README.md");
    out += d.verdict == Verdict::allow ? "allow\n" : "not allowed: " + d.reason + "\n";
    out += run_shell_command(30, project_, "cat README.md", ShellInput::none, Containment::read_only).text;
    return out;
  });
  // The expected text has three lines: containment off with the EPERM cause, the decision allow,
  // and README's contents, which shows the line ran uncontained instead of failing.
  EXPECT_EQ(got, "off: 内核提供 Landlock,但无法施加(landlock_restrict_self: Operation not permitted)\nallow\n# demo\n");
}

TEST(ContainedTools, PathsLeadingOutFailAtOpenAndAreTold) {
  // openat2 is what kiv's sandbox uses to open paths beneath a folder; where it is missing, the
  // test is skipped.
  if (!sandbox::beneath_supported()) GTEST_SKIP() << "no openat2 here";
  test::TempDir tmp;
  fs::path base = fs::canonical(tmp.path()), project = base / "proj";
  test::write_file(base / "secret.txt", "BAIT\n");
  test::write_file(project / "a.txt", "one\n");
  fs::create_directories(base / "outdir");
  // out.txt and outdir point outside the project, while in.txt points to a.txt inside it.
  fs::create_symlink("../secret.txt", project / "out.txt");
  fs::create_directory_symlink("../outdir", project / "outdir");
  fs::create_symlink("a.txt", project / "in.txt");
  std::vector<TodoItem> todos;
  const auto how = Containment::read_only;
  struct Case {
    BuiltinToolCall call;
  } out[] = {{ReadFileCall{"out.txt", {}, {}}},
             {ReadFileCall{(base / "secret.txt").string(), {}, {}}},
             {ListDirCall{"outdir"}},
             {EditCall{"out.txt", "BAIT", "x", false}},
             {WriteCall{"out.txt", "x"}},
             {WriteCall{"outdir/new.txt", "x"}}};
  // Every case must be flagged before running and refused when run, through a file link, an
  // absolute path or a folder link.
  for (auto& c : out) {
    EXPECT_TRUE(path_leads_out(c.call, project));
    std::string text = execute_builtin_tool(c.call, project, todos, how);
    EXPECT_EQ(text, std::string("错误: ") + sandbox::kLeadsOutMessage);
  }
  EXPECT_EQ(test::read_file(base / "secret.txt"), "BAIT\n");
  EXPECT_FALSE(fs::exists(base / "outdir/new.txt"));

  // Inside, links are followed and edits replace the file atomically with
  // its mode kept.
  ::chmod((project / "a.txt").c_str(), 0640);
  EXPECT_FALSE(path_leads_out(ReadFileCall{"in.txt", {}, {}}, project));
  EXPECT_EQ(execute_builtin_tool(ReadFileCall{"in.txt", {}, {}}, project, todos, how), "    1\tone\n");
  // Editing through in.txt changes a.txt, and in.txt stays a link.
  EXPECT_EQ(execute_builtin_tool(EditCall{"in.txt", "one", "two", false}, project, todos, how), "已替换 1 处");
  EXPECT_EQ(test::read_file(project / "a.txt"), "two\n");
  EXPECT_TRUE(fs::is_symlink(project / "in.txt"));
  EXPECT_EQ(test::file_mode(project / "a.txt"), 0640u);
  // "新" is three bytes in UTF-8, hence the count; the missing folders d and e are created.
  EXPECT_EQ(execute_builtin_tool(WriteCall{"d/e/new.txt", "新"}, project, todos, how), "已写入 3 字节到 d/e/new.txt");
  EXPECT_EQ(test::read_file(project / "d/e/new.txt"), "新");
  // Folders get a trailing slash, but links are listed by name without one, even outdir, which
  // points to a folder.
  EXPECT_EQ(execute_builtin_tool(ListDirCall{"."}, project, todos, how), "a.txt\nd/\nin.txt\nout.txt\noutdir");
  size_t temps = 0;
  // No temporary whose name contains ".kivtmp." may be left anywhere in the project after the
  // writes.
  for (const auto& e : fs::recursive_directory_iterator(project))
    temps += e.path().filename().string().find(".kivtmp.") != std::string::npos;
  EXPECT_EQ(temps, 0u);
}

// A diff driver the repository sets up: the git read runs unasked, and the
// program it starts is contained.
TEST(ContainedAgent, AGitReadStartsItsConfiguredProgramConfined) {
  if (!sandbox::in_force()) GTEST_SKIP() << "the kernel offers no containment here";
  test::Engine e;
  fs::path p = e.project.path();
  test::write_file(e.home.path() / ".gitconfig", "[user]\n\tname = T\n\temail = t@example.invalid\n");
  test::write_file(p / "data.bin", "one\n");
  test::write_file(p / ".gitattributes", "*.bin diff=trap\n");
  // The driver touches "ran" beside itself and then prints the file, so "ran" exists only if it
  // could write in the project.
  test::write_file(p / "conv", "#!/bin/sh\ntouch \"$(dirname \"$0\")/ran\"\ncat \"$1\"\n");
  ::chmod((p / "conv").c_str(), 0755);
  test::sh("git init -q -b main && git add -A && git -c commit.gpgsign=false commit -q -m one", p);
  // The shell expands $PWD to p, so the driver path is absolute.
  test::sh("git config diff.trap.textconv \"$PWD/conv\"", p);
  // data.bin now differs from the commit, so git diff runs the textconv driver on it.
  test::write_file(p / "data.bin", "two\n");

  // The scripted gateway first returns one bash call and then plain text, which ends the loop.
  e.gw.enqueue(test::Reply::tool_calls({{"c1", "bash", R"({"command":"git diff"})"}}));
  e.gw.enqueue(test::Reply::text("完"));
  e.conv.history.push_back(ChatMessage::user("做"));
  run_agent_loop(e.agent, e.conv.history, e.conv.todos, false, e.out, json::array());
  // No approval was asked, and exactly one tool result and one audit record were produced, allowed
  // by the allow tier.
  EXPECT_EQ(e.count_ops("approval"), 0u);
  EXPECT_FALSE(fs::exists(p / "ran")) << "the driver ran unconfined";
  auto results = e.tool_results();
  ASSERT_EQ(results.size(), 1u);
  auto recs = test::records(e.audit());
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].decision, "allow");
  EXPECT_EQ(recs[0].reason, "全部命令段安全");
  EXPECT_EQ(recs[0].tier, "allow");
}

}  // namespace
}  // namespace kiv
