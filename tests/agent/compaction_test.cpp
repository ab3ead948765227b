/*
 * Drives compact_history() against a scripted gateway and checks its visible results. Those are
 * the rebuilt or untouched history, the notices, the single audit record and the
 * compaction_suppressed state it leaves. The cases cover success, a too-short summary retried
 * after the pause, a summary that saves nothing, repeated timeouts, and errors that end at once.
 * They also cover the Verbatim → VerbatimFitted → Lossy ladder that steps down on context-length
 * errors and the fitted step on a small window. Each test builds a fresh Fixture, queues replies
 * in the order the requests will be made, and then reads what the gateway received.
 */
#include "agent/compaction.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "context/compact.h"
#include "recording_output.h"
#include "support/test_gateway.h"
#include "support/test_support.h"
#include "store/audit_log.h"

namespace kiv {
namespace {

using test::RecordingOutput;
using test::Reply;
using test::TempDir;
using test::TestGateway;

// Every final failure notice ends with this tail.
constexpr std::string_view kFailTail = ";已抑制自动压缩,可用 /compact 强制重试)";

// A project dir with its own audit log, a scripted gateway and an agent on
// both, with the pauses shortened for tests.
struct Fixture {
  TempDir dir;
  TestGateway gw;
  Agent agent;

  // The gateway points at the local test server, the audit log lives in the temporary directory
  // and the window is 100000 tokens.
  Fixture()
      : agent(agent_new(gateway_new(gw.base_url(), std::nullopt), "acme-large", RuleSet{},
                        open_audit_log(dir / "audit.jsonl"), dir.path().string(), {},
                        McpRegistry{}, 100000)) {
    // No pause between retries, so retry tests run quickly. Tests that measure the pause set it
    // back up.
    agent.compaction.retry_delay_secs = 0;
    agent.compaction.summary_timeout_secs = 10;
  }

  // Each line of the audit file is parsed as one entry.
  std::vector<AuditEntry> audit() const {
    std::vector<AuditEntry> out;
    std::istringstream in(test::read_file(dir / "audit.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(parse_audit_entry(line));
    return out;
  }

  // The single record a call must leave, checked for the fixed fields.
  AuditEntry only_record() const {
    std::vector<AuditEntry> entries = audit();
    // EXPECT rather than ASSERT, because gtest's ASSERT can only be used in a function returning
    // void. An empty file yields a default entry.
    EXPECT_EQ(entries.size(), 1u);
    if (entries.empty()) return {};
    const AuditEntry& e = entries[0];
    EXPECT_EQ(e.kind, "compact");
    EXPECT_EQ(e.target, "history");
    EXPECT_EQ(e.tier, "");
    EXPECT_FALSE(e.exit.has_value());
    // The hash chain must still verify after the compaction record is added.
    EXPECT_TRUE(verify_audit_chain(dir / "audit.jsonl").intact);
    return e;
  }

  // The messages of the i-th request the gateway received.
  nlohmann::json request_messages(size_t i) const { return gw.requests().at(i).json().at("messages"); }
};

ChatMessage call_message(std::string id, std::string name, std::string args) {
  // An assistant message with no text and one function call carrying the given id.
  ChatMessage m{"assistant", std::nullopt, std::vector<ToolCall>{{id, "function", {name, args}}}, {}};
  return m;
}

ChatMessage result_message(std::string id, std::string text) {
  // A tool message whose fourth field links it to the call with the same id.
  return ChatMessage{"tool", std::move(text), std::nullopt, std::move(id)};
}

// A history of two exchanges with long tool output in the older one.
std::vector<ChatMessage> long_history() {
  // Messages 1–5 are the older exchange, padded with 3000 and 2000 filler characters. Message 6 is
  // the latest real request, and 7–9 are its call, result and reminder. On success, 1–5 are
  // replaced by the summary and 6–9 are kept.
  return {
      ChatMessage::system("你是 kiv。"),
      ChatMessage::user("读一下 main.cpp"),
      call_message("c1", "read_file", R"({"path":"main.cpp"})"),
      result_message("c1", std::string(3000, 'x')),
      ChatMessage::assistant("读完了。" + std::string(2000, 'y')),
      ChatMessage::user("<system-reminder>待办未完成</system-reminder>"),
      ChatMessage::user("把 add 改成加法"),
      call_message("c2", "edit", R"({"path":"add.cpp"})"),
      result_message("c2", "ok"),
      ChatMessage::user("<system-reminder>继续</system-reminder>"),
  };
}

std::string summary_of(size_t chars) {
  std::string s;
  // Each "摘" is one character but three UTF-8 bytes. The 200-character minimum therefore counts
  // characters: 199 of them (597 bytes) is still too short.
  for (size_t i = 0; i < chars; ++i) s += "摘";
  return s;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

TEST(Compaction, SuccessRebuildsHistoryAroundTheSummary) {
  // The audit record must already be written when the final notice comes.
  struct Watching : RecordingOutput {
    const Fixture* f = nullptr;
    std::vector<size_t> records_at_notice;
    void notice(std::string_view m) override {
      records_at_notice.push_back(f->audit().size());
      RecordingOutput::notice(m);
    }
  };
  Fixture f;
  // Starting from a suppressed state, the test expects success to set compaction_suppressed back
  // to on.
  f.agent.compaction_suppressed = CompactionState::off_after_failure;  // /compact after a failure
  f.agent.calibration_factor = 1.5f;
  const std::string summary = summary_of(250);
  // The blank lines and spaces around the summary must be trimmed, since the expected history
  // holds the bare summary.
  f.gw.enqueue(Reply::text("\n\n" + summary + "\n  \n", 999999));
  std::vector<ChatMessage> history = long_history();
  const std::vector<ChatMessage> old = history;
  Watching out;
  out.f = &f;

  ASSERT_TRUE(compact_history(f.agent, history, out, std::string_view("  测试重点 \n")));

  const std::vector<ChatMessage> expected = {
      old[0], compacted_context_message(summary), old[6], old[7], old[8], old[9]};
  EXPECT_EQ(history, expected);
  // Both token figures appear twice: the notice writes them with spaced arrows, the audit reason
  // without spaces.
  const uint32_t before = estimate_tokens(old), after = estimate_tokens(history);
  ASSERT_LT(after, before);
  const std::string sizes = std::to_string(before) + "→" + std::to_string(after);
  EXPECT_EQ(out.notices(), std::vector<std::string>{"(✓ 上下文已压缩:约 " + std::to_string(before) +
                                                     " → " + std::to_string(after) + " tokens)"});
  // {1} means the audit record was already on disk when the only notice appeared.
  EXPECT_EQ(out.records_at_notice, std::vector<size_t>{1});
  EXPECT_EQ(out.text(), "");  // the summary is never streamed to the user
  AuditEntry e = f.only_record();
  EXPECT_EQ(e.decision, "allow");
  EXPECT_EQ(e.reason, sizes + " tokens");
  EXPECT_EQ(f.agent.compaction_suppressed, CompactionState::on);
  EXPECT_EQ(f.agent.calibration_factor, 1.5f);

  // One request: the whole history, then the instruction with the trimmed
  // focus; no tool list.
  ASSERT_EQ(f.gw.request_count(), 1u);
  nlohmann::json body = f.gw.requests()[0].json();
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_EQ(body.at("model"), "acme-large");
  const nlohmann::json& msgs = body.at("messages");
  // Every old message, unchanged, plus one trailing instruction.
  ASSERT_EQ(msgs.size(), old.size() + 1);
  EXPECT_EQ(msgs.back().at("role"), "user");
  EXPECT_EQ(msgs.back().at("content"), summary_request_text("测试重点"));
  EXPECT_TRUE(ends_with(msgs.back().at("content").get<std::string>(), "用户特别要求本次摘要侧重:测试重点"));
}

TEST(Compaction, ShortSummaryIsRetriedAfterThePause) {
  Fixture f;
  f.agent.compaction.retry_delay_secs = 1;
  // 199 characters after trimming, then exactly 200.
  f.gw.enqueue(Reply::text("\n " + summary_of(199) + "\t\n"));
  f.gw.enqueue(Reply::text("\n" + summary_of(200) + "\n"));
  std::vector<ChatMessage> history = long_history();
  RecordingOutput out;

  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(compact_history(f.agent, history, out));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

  ASSERT_EQ(out.notices().size(), 2u);
  EXPECT_EQ(out.notices()[0], "(压缩第 1 次失败:摘要过短(199 字符);1s 后重试)");
  EXPECT_TRUE(starts_with(out.notices()[1], "(✓ 上下文已压缩:约 "));
  EXPECT_EQ(history.at(1), compacted_context_message(summary_of(200)));
  EXPECT_EQ(f.gw.request_count(), 2u);
  EXPECT_EQ(f.only_record().decision, "allow");
}

// With three short messages, a 300-character summary makes nothing smaller, so the result is
// rejected and the history must serialize to exactly the same bytes.
TEST(Compaction, NoGainKeepsHistoryByteIdentical) {
  Fixture f;
  f.gw.enqueue(Reply::text(summary_of(300)));
  std::vector<ChatMessage> history = {ChatMessage::system("s"), ChatMessage::user("hi"),
                                      ChatMessage::assistant("hello")};
  const std::string before_bytes = messages_to_json(history).dump();
  RecordingOutput out;

  EXPECT_FALSE(compact_history(f.agent, history, out));

  EXPECT_EQ(messages_to_json(history).dump(), before_bytes);
  const uint32_t before = estimate_tokens(history);
  // The expected figure is recomputed with apply_summary, so the notice and reason can be compared
  // exactly.
  const uint32_t after = estimate_tokens(apply_summary(history, summary_of(300)));
  const std::string b = std::to_string(before), a = std::to_string(after);
  EXPECT_EQ(out.notices(),
            std::vector<std::string>{"(压缩无收益:约 " + b + " → " + a +
                                     " tokens,已放弃并抑制;上下文窗口可能过小,可调大 context_window)"});
  AuditEntry e = f.only_record();
  EXPECT_EQ(e.decision, "rejected");
  EXPECT_EQ(e.reason, "无收益 " + b + "→" + a);
  EXPECT_EQ(f.agent.compaction_suppressed, CompactionState::off_after_no_gain);
}

// Three hanging replies against a 1 s timeout use up all three attempts: two retry notices, then
// the final failure.
TEST(Compaction, ThreeTimeoutsFailWithStateOne) {
  Fixture f;
  f.agent.compaction.summary_timeout_secs = 1;
  for (int i = 0; i < 3; ++i) {
    Reply r = Reply::text(summary_of(300));
    r.hang = true;
    f.gw.enqueue(r);
  }
  std::vector<ChatMessage> history = long_history();
  const std::vector<ChatMessage> old = history;
  RecordingOutput out;

  EXPECT_FALSE(compact_history(f.agent, history, out));

  EXPECT_EQ(out.notices(), (std::vector<std::string>{
                               "(压缩第 1 次失败:总结超时(1s);0s 后重试)",
                               "(压缩第 2 次失败:总结超时(1s);0s 后重试)",
                               "(✗ 压缩失败:总结超时(1s)" + std::string(kFailTail),
                           }));
  EXPECT_EQ(f.gw.request_count(), 3u);
  EXPECT_EQ(history, old);
  AuditEntry e = f.only_record();
  EXPECT_EQ(e.decision, "rejected");
  EXPECT_EQ(e.reason, "总结超时(1s)");
  EXPECT_EQ(f.agent.compaction_suppressed, CompactionState::off_after_failure);
}

// The 401 and 403 rows stop after a single request. The 500 row is expected to stop at once as
// well, because its text contains "400" inside "1400". The second queued reply must stay unused.
TEST(Compaction, StatusTextsWith401Or403Or400FailAtOnce) {
  struct Row {
    int status;
    std::string body;
    std::string must_hold;
  } rows[] = {
      {401, R"({"error":"invalid api key"})", "401"},
      {403, R"({"error":"forbidden"})", "403"},
      {500, R"({"error":"queue position 1400"})", "1400"},  // "400" inside a longer number
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.status);
    Fixture f;
    f.gw.enqueue(Reply::error(r.status, r.body));
    f.gw.enqueue(Reply::text(summary_of(300)));  // must not be asked for
    std::vector<ChatMessage> history = long_history();
    const std::vector<ChatMessage> old = history;
    RecordingOutput out;

    EXPECT_FALSE(compact_history(f.agent, history, out));

    EXPECT_EQ(f.gw.request_count(), 1u);
    EXPECT_EQ(history, old);
    AuditEntry e = f.only_record();
    EXPECT_EQ(e.decision, "rejected");
    // For example "网关返回 401" begins the reason for the first row.
    EXPECT_TRUE(starts_with(e.reason, "网关返回 " + std::to_string(r.status))) << e.reason;
    EXPECT_NE(e.reason.find(r.must_hold), std::string::npos) << e.reason;
    EXPECT_EQ(out.notices(), std::vector<std::string>{"(✗ 压缩失败:" + e.reason + std::string(kFailTail)});
    EXPECT_EQ(f.agent.compaction_suppressed, CompactionState::off_after_failure);
  }
}

TEST(Compaction, LadderRunsToItsEndWithFreshAttemptsPerStep) {
  Fixture f;
  // Verbatim: a retried error, then a context-length error (status 400, so
  // the context-length test must come first). VerbatimFitted: context-length
  // at once. Lossy: two retried errors, then context-length on attempt 3.
  f.gw.enqueue(Reply::error(500, "busy"));
  // The second reply is a context-length error.
  f.gw.enqueue(Reply::error(400, R"({"error":"This model's Maximum Context Length is 8192"})"));
  f.gw.enqueue(Reply::error(400, R"({"error":{"code":"context_length_exceeded"}})"));
  f.gw.enqueue(Reply::error(502, "bad gateway"));
  f.gw.enqueue(Reply::error(503, "busy"));
  // A 413 with "Prompt is too long" also counts as context-length. On the last step it ends the
  // ladder instead of stepping down.
  f.gw.enqueue(Reply::error(413, "Prompt is too long"));
  std::vector<ChatMessage> history = long_history();
  const std::vector<ChatMessage> old = history;
  RecordingOutput out;

  EXPECT_FALSE(compact_history(f.agent, history, out));

  const std::vector<std::string> n = out.notices();
  ASSERT_EQ(n.size(), 7u) << ::testing::PrintToString(n);
  EXPECT_TRUE(starts_with(n[0], "(压缩第 1 次失败:网关返回 500")) << n[0];
  EXPECT_TRUE(ends_with(n[0], ": busy;0s 后重试)")) << n[0];
  EXPECT_EQ(n[1], "(压缩输入超窗,降级重试:Verbatim → VerbatimFitted)");
  EXPECT_EQ(n[2], "(压缩输入超窗,降级重试:VerbatimFitted → Lossy)");
  // Attempt numbers start again at 1 on the Lossy step.
  EXPECT_TRUE(starts_with(n[3], "(压缩第 1 次失败:网关返回 502")) << n[3];
  EXPECT_TRUE(starts_with(n[4], "(压缩第 2 次失败:网关返回 503")) << n[4];
  EXPECT_TRUE(starts_with(n[5], "(压缩阶梯已走完仍超窗:网关返回 413")) << n[5];
  EXPECT_TRUE(ends_with(n[5], "Prompt is too long)")) << n[5];
  EXPECT_EQ(n[6], "(✗ 压缩失败:输入阶梯已耗尽" + std::string(kFailTail));

  EXPECT_EQ(history, old);
  AuditEntry e = f.only_record();
  EXPECT_EQ(e.decision, "rejected");
  EXPECT_EQ(e.reason, "输入阶梯已耗尽");
  // An exhausted ladder leaves the no-gain state, not the failure state.
  EXPECT_EQ(f.agent.compaction_suppressed, CompactionState::off_after_no_gain);

  // Each step sends its own preparation followed by the instruction; only
  // the lossy one cuts the long tool result.
  ASSERT_EQ(f.gw.request_count(), 6u);
  const std::string instruction = summary_request_text(std::nullopt);
  for (size_t i = 0; i < 6; ++i) {
    nlohmann::json msgs = f.request_messages(i);
    EXPECT_EQ(msgs.back().at("content"), instruction) << i;
    // The truncation marker must appear in requests 3–5, the Lossy ones, and in no other request.
    const bool cut = msgs.dump().find("…[工具输出已截断]") != std::string::npos;
    EXPECT_EQ(cut, i >= 3) << i;
  }
  // The first Verbatim request carries the history unchanged plus the instruction.
  EXPECT_EQ(f.request_messages(0).size(), old.size() + 1);
}

TEST(Compaction, FittedStepTrimsToWindowMinusReserve) {
  // A window smaller than the reserve leaves only the system message for
  // the fitted step.
  Fixture f;
  // 32000 tokens is smaller than the reserve the fitted step keeps free, so only the system
  // message survives the trim.
  f.agent.context_window = 32000;
  f.gw.enqueue(Reply::error(400, "context window exceeded"));
  f.gw.enqueue(Reply::text(summary_of(300)));
  std::vector<ChatMessage> history = long_history();
  RecordingOutput out;

  EXPECT_TRUE(compact_history(f.agent, history, out));

  ASSERT_EQ(f.gw.request_count(), 2u);
  nlohmann::json fitted = f.request_messages(1);
  ASSERT_EQ(fitted.size(), 2u);
  EXPECT_EQ(fitted[0].at("role"), "system");
  EXPECT_EQ(fitted[1].at("content"), summary_request_text(std::nullopt));
  // One notice for the step down and one for the success.
  EXPECT_EQ(out.notices().size(), 2u);
}

}  // namespace
}  // namespace kiv
