#include "agent/loop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "agent/task.h"
#include "base/hash.h"
#include "context/compact.h"
#include "engine_fixture.h"

namespace kiv {
namespace {

using test::Engine;
using test::Reply;

bool any(const test::RecordedRequest&) { return true; }

const char* const kCapNotice = "(达到工具轮次上限,已停止)";

TEST(LoopTest, RoundCapAndTurnLimit) {
  struct Case {
    std::optional<uint32_t> max_turns;
    size_t requests;
    std::string last_notice;
  };
  for (const Case& c : {Case{std::nullopt, 40, kCapNotice}, Case{1, 1, "已达最大轮次 1,停止"},
                        Case{3, 3, "已达最大轮次 3,停止"}, Case{100, 40, kCapNotice}}) {
    Engine e;
    e.agent.max_turns = c.max_turns;
    e.gw.add_rule(any, Reply::tool_calls({{"c", "list_dir", R"({"path":"."})"}}), true);
    run_agent_loop(e.agent, e.conv.history, e.conv.todos, false, e.out, json::array());
    EXPECT_EQ(e.gw.request_count(), c.requests);
    ASSERT_FALSE(e.out.notices().empty());
    EXPECT_EQ(e.out.notices().back(), c.last_notice);
    // Every request's calls were answered before the run stopped.
    EXPECT_EQ(e.tool_results().size(), c.requests);
    EXPECT_EQ(e.conv.history.back().role, "tool");
  }
}

TEST(LoopTest, AnswerWithoutToolsEndsRunAndKeepsEmptyText) {
  Engine e;
  e.gw.enqueue(Reply::text(""));
  e.conv.history.push_back(ChatMessage::user("你好"));
  run_agent_loop(e.agent, e.conv.history, e.conv.todos, false, e.out, json::array());
  EXPECT_EQ(e.gw.request_count(), 1u);
  EXPECT_TRUE(e.out.notices().empty());
  ASSERT_EQ(e.conv.history.size(), 3u);
  EXPECT_EQ(e.conv.history.back(), ChatMessage::assistant(""));
}

TEST(LoopTest, TodoGateRemindsTwiceThenEnds) {
  Engine e;
  e.conv.todos = {{"写测试", false}, {"读代码", true}, {"修复", false}};
  e.gw.add_rule(any, Reply::text("好了"), true);
  e.conv.history.push_back(ChatMessage::user("做事"));
  run_agent_loop(e.agent, e.conv.history, e.conv.todos, false, e.out, json::array());

  EXPECT_EQ(e.gw.request_count(), 3u);
  EXPECT_EQ(e.out.notices(), (std::vector<std::string>{"(TodoGate:还有 2 项待办未完成,提醒继续)",
                                                        "(TodoGate:还有 2 项待办未完成,提醒继续)"}));
  const std::string reminder =
      "<system-reminder>待办列表还有 2 项未完成:\n1. [ ] 写测试\n2. [x] 读代码\n3. [ ] 修复\n"
      "若任务确已完成请用 todo_write 勾掉,否则继续执行。</system-reminder>";
  nlohmann::json third = e.messages(2);
  EXPECT_EQ(third.back().at("content"), reminder);
  EXPECT_EQ(e.conv.history.back(), ChatMessage::assistant("好了"));
}

TEST(LoopTest, WeakModelStateMessageIsSentButNeverKept) {
  Engine e;
  e.agent.weak_model = true;
  e.gw.enqueue(Reply::tool_calls({{"c1", "todo_write", R"({"items":[{"text":"第一步","done":false}]})"}}));
  e.gw.enqueue(Reply::error(500, "boom"));  // the state message goes on a failed request too
  e.conv.history.push_back(ChatMessage::user("开始"));
  run_agent_loop(e.agent, e.conv.history, e.conv.todos, false, e.out, json::array());

  ASSERT_EQ(e.gw.request_count(), 2u);
  // Nothing to report before the first request.
  EXPECT_EQ(e.messages(0).back().at("content"), "开始");
  std::string state = e.messages(1).back().at("content");
  std::string result = e.tool_results().at(0).second;
  EXPECT_EQ(state, "<state>\n当前工作目录:" + e.agent.project_dir + "\n待办进度:\n1. [ ] 第一步" +
                       "\n上一步工具输出(摘要):" + flatten_newlines(result) +
                       "\n据以上真实状态继续,别丢中间结果或重复已完成的步骤。\n</state>");
  for (const auto& m : e.conv.history)
    EXPECT_FALSE(m.content && m.content->starts_with("<state>")) << *m.content;
  EXPECT_EQ(e.conv.history.back().role, "tool");
  EXPECT_TRUE(e.out.notices().back().starts_with("✗ 网关返回 500")) << e.out.notices().back();
}

TEST(LoopTest, StrongModelSendsNoStateMessage) {
  Engine e;
  e.conv.todos = {{"x", true}};
  e.gw.enqueue(Reply::tool_calls({{"c1", "list_dir", "{}"}}));
  e.gw.enqueue(Reply::text("完"));
  e.conv.history.push_back(ChatMessage::user("开始"));
  run_agent_loop(e.agent, e.conv.history, e.conv.todos, false, e.out, json::array());
  EXPECT_EQ(e.messages(1).back().at("role"), "tool");
}

TEST(LoopTest, CalibrationLearnedFromUsage) {
  EXPECT_FLOAT_EQ(blend_calibration(1.0f, 1200, 1000), 1.2f);
  EXPECT_FLOAT_EQ(blend_calibration(1.2f, 1000, 1000), 0.7f * 1.2f + 0.3f * 1.0f);
  EXPECT_FLOAT_EQ(blend_calibration(1.2f, 0, 1000), 1.2f);
  EXPECT_FLOAT_EQ(blend_calibration(1.2f, 1000, 0), 1.2f);

  // End to end: the estimate is that of the history as sent plus the tools.
  Engine e;
  json tools = json::array({{{"type", "function"}, {"function", {{"name", "x"}}}}});
  e.conv.history.push_back(ChatMessage::user(std::string(4000, 'a')));
  uint32_t d = estimate_tokens(e.conv.history) + tools_token_estimate(tools);
  e.gw.enqueue(Reply::text("好", 3 * d));
  run_agent_loop(e.agent, e.conv.history, e.conv.todos, false, e.out, tools);
  EXPECT_FLOAT_EQ(e.agent.calibration_factor, 3.0f);

  e.gw.enqueue(Reply::text("再来", 0));  // no usable report: unchanged
  e.conv.history.push_back(ChatMessage::user("再来"));
  run_agent_loop(e.agent, e.conv.history, e.conv.todos, false, e.out, tools);
  EXPECT_FLOAT_EQ(e.agent.calibration_factor, 3.0f);
}

TEST(LoopTest, ScaledEstimateSaturates) {
  std::vector<ChatMessage> h = {ChatMessage::user(std::string(400, 'a'))};  // 1 + 100 tokens
  struct Case {
    float factor;
    uint32_t expected;
  };
  for (const Case& c : {Case{1.0f, 103}, Case{1.5f, 155}, Case{0.0f, 0}, Case{-2.0f, 0},
                        Case{std::numeric_limits<float>::quiet_NaN(), 0},
                        Case{1e30f, UINT32_MAX},
                        Case{std::numeric_limits<float>::infinity(), UINT32_MAX}}) {
    EXPECT_EQ(scaled_estimate(h, 2, c.factor), c.expected) << c.factor;
  }
}

TEST(LoopTest, HashIsSipHash13OfBytesAndFf) {
  EXPECT_EQ(hash_str("abc"), siphash(0, 0, 1, 3, "abc\xff"));
  EXPECT_NE(hash_str("abc"), hash_str("abd"));
}

// A history whose estimate with the empty tool list is `tokens`, the user
// message last.
std::vector<ChatMessage> history_of(uint32_t tokens) {
  std::vector<ChatMessage> h = {ChatMessage::system("s")};
  uint32_t base = estimate_tokens(h) + tools_token_estimate(json::array()) + 1;  // "user" is 1
  h.push_back(ChatMessage::user(std::string(4 * (tokens - base), 'u')));
  EXPECT_EQ(estimate_tokens(h) + tools_token_estimate(json::array()), tokens);
  return h;
}

TEST(LoopTest, PreRoundThresholdIsInclusive) {
  // 1700 tokens is exactly 85 % of a window of 2000.
  struct Case {
    uint32_t window;
    bool compacts;
  };
  for (const Case& c : {Case{2000, true}, Case{2001, false}, Case{0, false}}) {
    Engine e;
    e.agent.context_window = c.window;
    e.conv.history = history_of(1700);
    e.gw.add_rule(summary_request_text(std::nullopt), Reply::error(401, "bad key"));
    e.gw.enqueue(Reply::text("好"));
    run_agent_loop(e.agent, e.conv.history, e.conv.todos, false, e.out, json::array());
    std::vector<std::string> n = e.out.notices();
    bool compacted = !n.empty() && n[0] == "(上下文已用约 1700/2000 tokens,达 85% 阈值,开始压缩……)";
    EXPECT_EQ(compacted, c.compacts) << c.window;
    EXPECT_EQ(e.gw.request_count(), c.compacts ? 2u : 1u);
  }
}

TEST(LoopTest, ZeroWindowNeverCompactsAfterTools) {
  Engine e;
  e.agent.context_window = 0;
  e.gw.enqueue(Reply::tool_calls({{"c1", "list_dir", "{}"}}));
  e.gw.enqueue(Reply::tool_calls({{"c2", "list_dir", "{}"}}));
  e.gw.enqueue(Reply::text("完"));
  e.conv.history.push_back(ChatMessage::user("看看"));
  run_agent_loop(e.agent, e.conv.history, e.conv.todos, false, e.out, json::array());
  EXPECT_EQ(e.gw.request_count(), 3u);
  EXPECT_EQ(e.out.notices(), (std::vector<std::string>{"⚙ 列目录 .", "⚙ 列目录 ."}))
      << "no compaction notice";
  EXPECT_TRUE(e.audit().size() == 2u);
}

TEST(LoopTest, OverflowAfterToolsCompacts) {
  Engine e;
  e.agent.context_window = 1000;
  e.agent.compaction_suppressed = CompactionState::on;
  test::write_file(e.project / "big.txt", std::string(8000, 'b'));
  e.gw.enqueue(Reply::tool_calls({{"c1", "read_file", R"({"path":"big.txt"})"}}));
  e.gw.add_rule(summary_request_text(std::nullopt), Reply::error(401, "bad key"));
  e.gw.enqueue(Reply::text("完"));
  e.conv.history.push_back(ChatMessage::user("读"));
  run_agent_loop(e.agent, e.conv.history, e.conv.todos, false, e.out, json::array());
  std::vector<std::string> n = e.out.notices();
  ASSERT_GE(n.size(), 2u);
  EXPECT_EQ(n[1], "(工具输出后已超出上下文窗口,立即压缩)");
  EXPECT_EQ(e.agent.compaction_suppressed, CompactionState::off_after_failure);
  EXPECT_EQ(e.conv.history.back(), ChatMessage::assistant("完"));
}

TEST(LoopTest, ContextLengthErrorCompactsAndRetries) {
  // A window of 0 switches the automatic checks off, not this retry.
  for (uint32_t window : {kDefaultContextWindow, 0u}) {
    Engine e;
    e.agent.context_window = window;
    e.conv.history.push_back(ChatMessage::user("旧任务"));
    e.conv.history.push_back(ChatMessage::assistant(std::string(8000, 'y')));
    e.gw.enqueue(Reply::error(400, R"({"error":{"message":"maximum context length is 8192 tokens"}})"));
    e.gw.add_rule(summary_request_text(std::nullopt), Reply::text("摘要" + std::string(300, 's')));
    e.gw.enqueue(Reply::text("完成"));
    run_task(e.agent, e.conv, "新任务", e.out);

    ASSERT_EQ(e.gw.request_count(), 3u);
    std::vector<std::string> n = e.out.notices();
    ASSERT_GE(n.size(), 2u);
    EXPECT_EQ(n[0], "(触发上下文超窗,尝试压缩后重试)");
    EXPECT_TRUE(n[1].starts_with("(✓ 上下文已压缩")) << n[1];
    nlohmann::json retry = e.messages(2);
    ASSERT_EQ(retry.size(), 3u);
    EXPECT_TRUE(retry[1].at("content").get<std::string>().starts_with("<compacted-context>"));
    EXPECT_EQ(retry[2].at("content"), "新任务");
    ASSERT_EQ(e.audit().size(), 1u);
    EXPECT_EQ(e.audit()[0].kind, "compact");
    EXPECT_EQ(e.audit()[0].decision, "allow");
  }
}

TEST(LoopTest, ContextLengthErrorWithoutRetry) {
  // Suppressed compaction and sub-agents end at once with the error.
  for (bool subagent : {false, true}) {
    Engine e;
    if (!subagent) e.agent.compaction_suppressed = CompactionState::off_after_no_gain;
    e.gw.enqueue(Reply::error(400, "prompt is too long"));
    e.conv.history.push_back(ChatMessage::user("任务"));
    run_agent_loop(e.agent, e.conv.history, e.conv.todos, subagent, e.out, json::array());
    EXPECT_EQ(e.gw.request_count(), 1u);
    ASSERT_EQ(e.out.notices().size(), 1u);
    EXPECT_TRUE(e.out.notices()[0].starts_with("✗ 网关返回 400")) << e.out.notices()[0];
    EXPECT_TRUE(e.audit().empty());
  }
}

}  // namespace
}  // namespace kiv
