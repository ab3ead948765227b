/*
 * Exercises the self-check that run_task performs after a turn loop has changed files. It runs the
 * agent's verify_command, audits the outcome as a "verify" record and shows notices. A failing run
 * is fed back as a <verify-failed> user message for another loop run, with at most three checks.
 * Each loop run is driven by scripted gateway replies; script_write queues a write followed by an
 * answer. The local helpers pick the verify traces out of the audit log and the history. Further
 * cases cover a missing or blank command, runs without changes, timeouts, gateway errors, the MCP
 * tool cap notice and the plan-then-execute path.
 */
#include "agent/task.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "engine_fixture.h"

namespace kiv {
namespace {

using test::Engine;
using test::Rec;
using test::Reply;

// Expected value for audit records that carry no exit code.
constexpr auto none = std::nullopt;

// One turn-loop run that writes `path` and then answers.
void script_write(Engine& e, const std::string& path, const std::string& content = "x") {
  // The two replies make one loop run of two requests: the tool-call reply, then the closing
  // answer once the write's result is in.
  e.gw.enqueue(Reply::tool_calls({{"w", "write", json{{"path", path}, {"content", content}}.dump()}}));
  e.gw.enqueue(Reply::text("改好了"));
}

// Keeps only the verify records, in audit order.
std::vector<Rec> verify_records(const Engine& e) {
  std::vector<Rec> out;
  for (const Rec& r : test::records(e.audit()))
    if (r.kind == "verify") out.push_back(r);
  return out;
}

// Collects the failure feedback messages. It dereferences content for every user message, so each
// user message in these histories must have content.
std::vector<std::string> verify_failed_messages(const Engine& e) {
  std::vector<std::string> out;
  for (const auto& m : e.conv.history)
    if (m.role == "user" && m.content->starts_with("<verify-failed")) out.push_back(*m.content);
  return out;
}

// accept_edits lets the write through without asking. The three notices are the write
// announcement, the check and the pass. files_changed is false afterwards, so the task consumes
// the flag once the check is done.
TEST(TaskTest, VerifyPasses) {
  Engine e(PermissionMode::accept_edits);
  // Blanks around the command stay: it runs, shows and is recorded as written.
  e.agent.verify_command = "  test -f a.txt && echo 'warn' >&2 ";
  script_write(e, "a.txt");
  run_task(e.agent, e.conv, "写 a.txt", e.out);
  std::vector<std::string> n = e.out.notices();
  ASSERT_EQ(n.size(), 3u);
  EXPECT_EQ(n[1], "🔍 自检:  test -f a.txt && echo 'warn' >&2 ");
  EXPECT_EQ(n[2], "✓ 自检通过");
  EXPECT_EQ(verify_records(e),
            (std::vector<Rec>{{"verify", *e.agent.verify_command, "pass", "自检通过", "", 0}}));
  EXPECT_EQ(e.conv.history.back(), ChatMessage::assistant("改好了"));
  EXPECT_FALSE(e.agent.files_changed);
}

// The command fails until ok.txt exists. The first run writes a.txt, the check exits 1, and its
// output is fed back. The second run writes ok.txt and the check passes. Two loop runs of two
// requests each give four requests.
TEST(TaskTest, VerifyFailsThenRepairPasses) {
  Engine e(PermissionMode::accept_edits);
  e.agent.verify_command = "echo FAIL-OUT; test -f ok.txt";
  script_write(e, "a.txt");
  script_write(e, "ok.txt");
  run_task(e.agent, e.conv, "做", e.out);

  EXPECT_EQ(verify_records(e),
            (std::vector<Rec>{{"verify", "echo FAIL-OUT; test -f ok.txt", "fail", "exit 1", "", 1},
                              {"verify", "echo FAIL-OUT; test -f ok.txt", "pass", "自检通过", "", 0}}));
  auto failed = verify_failed_messages(e);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].starts_with(
      "<verify-failed cmd=\"echo FAIL-OUT; test -f ok.txt\" exit=\"1\">\n"
      "自检命令失败,请先定位并修复到它通过,再算完成(不要绕过或删测试)。命令输出:\nFAIL-OUT\n"))
      << failed[0];
  EXPECT_TRUE(failed[0].ends_with("\n</verify-failed>"));
  EXPECT_NE(std::find(e.out.notices().begin(), e.out.notices().end(),
                      "✗ 自检失败(exit 1),回灌让模型修复"),
            e.out.notices().end());
  EXPECT_EQ(e.gw.request_count(), 4u);
}

// Each of the four queued runs writes a new file, so each counts as a change. Checks follow runs
// one to three. The third failure still starts a fourth run (eight requests), but that run's edit
// is not checked again.
TEST(TaskTest, ThreeFailuresEndWithoutFourthCheck) {
  Engine e(PermissionMode::accept_edits);
  e.agent.verify_command = "echo no; exit 3";
  for (int i = 0; i < 4; ++i) script_write(e, "f" + std::to_string(i) + ".txt");
  run_task(e.agent, e.conv, "做", e.out);
  EXPECT_EQ(e.gw.request_count(), 8u);  // four loop runs
  std::vector<Rec> recs = verify_records(e);
  ASSERT_EQ(recs.size(), 3u);
  for (const Rec& r : recs) EXPECT_EQ(r, (Rec{"verify", "echo no; exit 3", "fail", "exit 3", "", 3}));
  EXPECT_EQ(verify_failed_messages(e).size(), 3u);
  size_t checks = 0;
  for (const auto& n : e.out.notices()) checks += n.starts_with("🔍 自检:");
  EXPECT_EQ(checks, 3u);
}

// The repair run only answers and changes nothing. No second check runs, and the failure notice
// stays the last one.
TEST(TaskTest, RepairWithoutChangeEndsVerify) {
  Engine e(PermissionMode::accept_edits);
  e.agent.verify_command = "false";
  script_write(e, "a.txt");
  e.gw.enqueue(Reply::text("我没法修"));
  run_task(e.agent, e.conv, "做", e.out);
  EXPECT_EQ(verify_records(e).size(), 1u);
  EXPECT_EQ(e.out.notices().back(), "✗ 自检失败(exit 1),回灌让模型修复");
  EXPECT_EQ(e.conv.history.back(), ChatMessage::assistant("我没法修"));
}

// A check that exceeds verify_timeout_secs, or one whose shell kills itself, counts as
// inconclusive. Such a check gets no exit code and no tier, and produces no feedback message. For
// the kill case the reason is only checked against an empty prefix.
TEST(TaskTest, InconclusiveVerify) {
  struct Case {
    std::string command;
    std::string reason_start;
  };
  for (const Case& c : {Case{"sleep 5", "错误: 命令超时(1s)已终止"}, Case{"kill -9 $$", ""}}) {
    Engine e(PermissionMode::accept_edits);
    e.agent.verify_command = c.command;
    script_write(e, "a.txt");
    run_task(e.agent, e.conv, "做", e.out, /*verify_timeout_secs=*/1);
    EXPECT_EQ(e.out.notices().back(), "⚠ 自检未能完成(超时或无法运行:" + c.command + "),未确认通过");
    std::vector<Rec> recs = verify_records(e);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].decision, "inconclusive");
    EXPECT_TRUE(recs[0].reason.starts_with(c.reason_start)) << recs[0].reason;
    EXPECT_EQ(recs[0].exit, none);
    EXPECT_EQ(recs[0].tier, "");
    EXPECT_TRUE(verify_failed_messages(e).empty());
  }
}

TEST(TaskTest, NoVerifyRun) {
  // No command, a blank command, or a task that changed nothing.
  struct Case {
    std::optional<std::string> command;
    bool writes;
  };
  // A command of only blanks counts as none. In the third case "false" would fail, but list_dir
  // changes nothing, so it never runs.
  for (const Case& c : {Case{none, true}, Case{"  \t ", true}, Case{"false", false}}) {
    Engine e(PermissionMode::accept_edits);
    e.agent.verify_command = c.command;
    if (c.writes) {
      script_write(e, "a.txt");
    } else {
      e.gw.enqueue(Reply::tool_calls({{"r", "list_dir", "{}"}}));
      e.gw.enqueue(Reply::text("看完了"));
    }
    run_task(e.agent, e.conv, "做", e.out);
    EXPECT_TRUE(verify_records(e).empty());
    EXPECT_EQ(e.out.notices().size(), 1u);  // the tool announcement only
  }
}

// The gateway error ends the loop after the write, yet the change is still checked.
TEST(TaskTest, VerifyStillRunsAfterGatewayError) {
  Engine e(PermissionMode::accept_edits);
  e.agent.verify_command = "true";
  e.gw.enqueue(Reply::tool_calls({{"w", "write", R"({"path":"a.txt","content":"x"})"}}));
  e.gw.enqueue(Reply::error(502, "bad gateway"));
  run_task(e.agent, e.conv, "做", e.out);
  EXPECT_EQ(e.out.notices().back(), "✓ 自检通过");
}

TEST(TaskTest, McpCapNotice) {
  struct Case {
    size_t tools;
    uint64_t cap;
    bool notice;
  };
  // The notice appears only when the tool count exceeds the cap: 25 over 20 shows it, 20 at 20
  // does not, and a cap of 0 with 25 tools does not either.
  for (const Case& c : {Case{25, 20, true}, Case{20, 20, false}, Case{25, 0, false}}) {
    Engine e;
    for (size_t i = 0; i < c.tools; ++i)
      e.agent.mcp.tools.push_back({"srv", "t" + std::to_string(100 + i), "",
                                    std::make_shared<const json>(json{{"type", "object"}})});
    e.agent.mcp_max_active_tools = c.cap;
    e.gw.enqueue(Reply::text("好"));
    run_task(e.agent, e.conv, "做", e.out);
    std::vector<std::string> n = e.out.notices();
    EXPECT_EQ(!n.empty() && n[0] == "🔧 MCP 工具 25 个(>上限 20),本轮按相关性优选 top-20(无匹配则全带)",
              c.notice);
    EXPECT_EQ(n.size(), c.notice ? 1u : 0u);
  }
}

// run_plan_task uses the first reply (the plan). run_task then makes request 1, which uses the two
// remaining replies.
TEST(TaskTest, PlanThenTaskOffersFullToolsAndRemember) {
  Engine e;
  e.gw.enqueue(Reply::text("计划:1. 记下约定"));
  e.gw.enqueue(Reply::tool_calls({{"m", "remember", R"({"note":"用两个空格缩进"})"}}));
  e.gw.enqueue(Reply::text("记好了"));
  run_plan_task(e.agent, e.conv, "记下约定", e.out);
  // plan_mode is set by hand here to show that run_task clears it before its run.
  e.agent.plan_mode = true;  // whatever an earlier run left, a task clears it
  run_task(e.agent, e.conv, "照计划执行", e.out);

  EXPECT_FALSE(e.agent.plan_mode);
  std::vector<std::string> names = test::tool_names(e.gw.requests()[1].json());
  EXPECT_NE(std::find(names.begin(), names.end(), "write"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "remember"), names.end());
  // The execution run sees the plan.
  nlohmann::json msgs = e.messages(1);
  // In request 1 the messages run: system, the plan run's user message, then the plan answer at
  // index 2.
  EXPECT_EQ(msgs[2], (nlohmann::json{{"content", "计划:1. 记下约定"}, {"role", "assistant"}}));
  // The remember call appends its note as a list item in KIV.md in the project.
  EXPECT_NE(test::read_file(e.project / "KIV.md").find("- 用两个空格缩进"), std::string::npos);
}

}  // namespace
}  // namespace kiv
