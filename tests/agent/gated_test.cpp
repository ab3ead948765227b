/*
 * Runs run_gated_command() on a full Engine and checks each part of its result. That means the
 * outcome kind and text, how many approvals were asked, the audit records, the first notice and
 * files made by the command. The table test builds a fresh Engine per case with a deny rule for
 * make, so files and session rules never carry over between cases. Separate tests check that
 * answering "always" adds a session rule that lets later commands of the same kind run without
 * asking. They also check that a command with control characters reaches the prompt, notice and
 * audit log unchanged.
 */
#include "agent/gated.h"

#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace kiv {
namespace {

using test::Engine;
using test::Rec;
using Kind = GatedCommandOutcome::Kind;

// Shorthand for "no value" in the case table.
constexpr auto none = std::nullopt;

TEST(GatedCommandTest, Outcomes) {
  // The expected records leave the reason empty where it is the policy's
  // own wording; a denial's reason is also what the caller gets.
  struct Case {
    std::string command;
    std::vector<ApprovalAnswer> answers;
    Kind kind;
    std::optional<std::string> text;
    std::vector<Rec> records;
    std::optional<std::string> notice;
    std::string created;  // a file the command makes when it runs
  };
  // The rows cover: surrounding spaces trimmed and run without asking; a whitespace-only command
  // that is never recorded; approved; refused; and denied by the rule.
  const std::vector<Case> cases = {
      {"  echo hi  ", {}, Kind::ran, "hi\n", {{"bash", "echo hi", "allow", "", "allow", 0}},
       "⚙ 执行命令 echo hi", ""},
      {" \t ", {}, Kind::ran, "(空命令)", {}, none, ""},
      {"touch yes.txt", {ApprovalAnswer::yes}, Kind::ran, none,
       {{"bash", "touch yes.txt", "allow", "", "ask", 0}}, "⚙ 执行命令 touch yes.txt", "yes.txt"},
      {"touch no.txt", {ApprovalAnswer::no}, Kind::cancelled, "",
       {{"bash", "touch no.txt", "rejected", "用户拒绝", "ask", none}}, none, ""},
      {"make all", {}, Kind::denied, none, {{"bash", "make all", "deny", "", "deny", none}}, none, ""},
  };
  for (const Case& c : cases) {
    // Bash(make:*) is what turns "make all" into a denial.
    Engine e(PermissionMode::default_, {"Bash(make:*)"});
    // The queued answers are used up one per approval prompt.
    e.out.answers = {c.answers.begin(), c.answers.end()};
    GatedCommandOutcome o = run_gated_command(e.agent, c.command, e.out);
    EXPECT_EQ(o.kind, c.kind) << c.command;
    if (c.text) { EXPECT_EQ(o.text, *c.text) << c.command; }
    EXPECT_EQ(e.count_ops("approval"), c.answers.size()) << c.command;

    std::vector<Rec> recs = test::records(e.audit());
    // A denial gives exactly one record, and the caller's text is that record's reason.
    if (c.kind == Kind::denied) {
      ASSERT_EQ(recs.size(), 1u);
      EXPECT_FALSE(o.text.empty());
      EXPECT_EQ(recs[0].reason, o.text);
    }
    for (size_t i = 0; i < recs.size() && i < c.records.size(); ++i)
      if (c.records[i].reason.empty()) recs[i].reason = "";
    EXPECT_EQ(recs, c.records) << c.command;

    std::vector<std::string> notices = e.out.notices();
    EXPECT_EQ(notices.empty() ? std::optional<std::string>() : notices[0], c.notice) << c.command;
    if (!c.created.empty()) { EXPECT_TRUE(test::fs::exists(e.project / c.created)); }
    // The refused command must never have run.
    EXPECT_FALSE(test::fs::exists(e.project / "no.txt"));
    // A plain yes must not add a session rule.
    EXPECT_TRUE(e.agent.rules.session_allow.empty());
  }
}

TEST(GatedCommandTest, AlwaysGrantsScopeForLaterCommands) {
  Engine e;
  // The single "always" covers the second touch, which runs at the allow tier without a prompt.
  e.out.answers = {ApprovalAnswer::always};
  EXPECT_EQ(run_gated_command(e.agent, "touch a.txt", e.out).kind, Kind::ran);
  EXPECT_EQ(run_gated_command(e.agent, "touch b.txt", e.out).kind, Kind::ran);
  EXPECT_EQ(e.count_ops("approval"), 1u);
  ASSERT_EQ(e.agent.rules.session_allow.size(), 1u);
  // The rule is scoped by the command's first word.
  EXPECT_EQ(e.agent.rules.session_allow[0].spec, "Bash(touch:*)");
  std::vector<Rec> recs = test::records(e.audit());
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].tier, "ask");
  EXPECT_EQ(recs[1].tier, "allow");
  EXPECT_TRUE(test::fs::exists(e.project / "b.txt"));
}

TEST(GatedCommandTest, ShownCommandReachesTheOutputRaw) {
  Engine e;
  e.out.answers = {ApprovalAnswer::yes};
  // The carriage return and escape sequence must reach the approval prompt, the notice and the
  // audit target unchanged.
  const std::string command = "touch x.txt\r\x1b[2Kecho harmless";
  GatedCommandOutcome o = run_gated_command(e.agent, command, e.out);
  EXPECT_EQ(o.kind, Kind::ran);
  // The approval prompt comes first, then the notice.
  ASSERT_EQ(e.out.calls.size(), 2u);
  EXPECT_EQ(e.out.calls[0].args[0], "执行命令 " + command);
  EXPECT_EQ(e.out.notices().at(0), "⚙ 执行命令 " + command);
  EXPECT_EQ(e.audit().at(0).target, command);
}

}  // namespace
}  // namespace kiv
