/*
 * Runs compaction as three nested loops: compact_history asks summarize_history for a summary, and
 * summarize_history walks the input ladder. Each rung of that ladder calls request_summary, which
 * makes up to max_attempts streamed requests. A too-long error moves down one rung, while other
 * errors are retried inside request_summary or end the process. A summary replaces the history
 * only when the token estimate shrinks, and each outcome leaves a suppression state on the agent
 * and one audit record.
 */
#include "agent/compaction.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "base/utf8.h"
#include "context/compact.h"
#include "gateway/gateway.h"

namespace kiv {

namespace {

constexpr std::string_view kAuditKind = "compact";
constexpr std::string_view kAuditTarget = "history";
constexpr std::string_view kLadderExhausted = "输入阶梯已耗尽";

// Seconds as a request time limit, kept clear of overflow.
std::chrono::milliseconds limit_of(uint64_t secs) {
  // Clamping before the multiplication by 1000 keeps the product inside int64_t; for example, a
  // setting of 2^63 seconds becomes 10^9 s, which is 10^12 ms.
  constexpr uint64_t kMaxSecs = 1000ull * 1000 * 1000;  // beyond any real limit
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(secs, kMaxSecs) * 1000));
}

// A match on the error text makes request_summary fail the step at once instead of retrying it.
bool holds_auth_or_request_status(std::string_view text) {
  return text.find("401") != std::string_view::npos || text.find("403") != std::string_view::npos ||
         text.find("400") != std::string_view::npos;
}

std::string timeout_text(uint64_t secs) { return "总结超时(" + std::to_string(secs) + "s)"; }

// Every compaction record shares the same kind and target, so only the decision and the reason
// vary.
void record(Agent& agent, std::string_view decision, std::string_view reason) {
  append_audit_entry(agent.audit, kAuditKind, kAuditTarget, decision, reason, "", std::nullopt);
}

}  // namespace

StepOutcome request_summary(const Agent& agent, const std::vector<ChatMessage>& messages,
                            AgentOutput& output) {
  const CompactionSettings& s = agent.compaction;
  // The streamed pieces are dropped, and only the assembled reply is used.
  const TextCallback ignore_text = [](std::string_view) {};
  std::string last_error;
  // The attempt counter starts at 1, so max_attempts 3 gives at most three requests and two
  // pauses, and max_attempts 0 still makes one request.
  for (uint32_t attempt = 1;; ++attempt) {
    try {
      ChatCompletion reply = chat_stream(agent.gateway, agent.model, messages, std::nullopt,
                                         std::nullopt, ignore_text,
                                         limit_of(s.summary_timeout_secs));
      // Characters are counted after trimming, so a 150-character reply padded with spaces still
      // falls short of a 200 minimum and is retried like an error.
      const std::string_view summary = utf8::trim(reply.text);
      const size_t chars = utf8::char_count(summary);
      if (chars >= s.min_summary_chars) return {StepOutcome::Kind::summary, std::string(summary)};
      last_error = "摘要过短(" + std::to_string(chars) + " 字符)";
    } catch (const Error& e) {
      // A timeout is retried, and its reason names the configured limit instead of the client's
      // text.
      if (e.kind() == ErrorKind::timed_out) {
        last_error = timeout_text(s.summary_timeout_secs);
      } else {
        std::string text = e.full_text();
        // The context-length check comes first, so a too-long error is never retried here and
        // summarize_history steps down the ladder instead.
        if (is_context_length_error(text)) return {StepOutcome::Kind::too_long, std::move(text)};
        if (holds_auth_or_request_status(text)) return {StepOutcome::Kind::failed, std::move(text)};
        last_error = std::move(text);
      }
    } catch (const std::exception& e) {
      // Anything else the client throws counts as a failed request.
      last_error = e.what();
    }

    if (attempt >= s.max_attempts) return {StepOutcome::Kind::failed, std::move(last_error)};
    output.notice("(压缩第 " + std::to_string(attempt) + " 次失败:" + last_error + ";" +
                  std::to_string(s.retry_delay_secs) + "s 后重试)");
    // The pause is capped at one day whatever the setting.
    std::this_thread::sleep_for(std::chrono::seconds(std::min<uint64_t>(s.retry_delay_secs, 86400)));
  }
}

SummaryOutcome summarize_history(const Agent& agent, const std::vector<ChatMessage>& history,
                                 std::string_view instruction, AgentOutput& output) {
  // The step only moves down, so at most three rungs are tried before the loop returns.
  CompactionInput step = CompactionInput::Verbatim;
  for (;;) {
    std::vector<ChatMessage> messages =
        prepare_history(history, step, agent.context_window, agent.compaction.reserve_tokens);
    messages.push_back(ChatMessage::user(std::string(instruction)));

    StepOutcome outcome = request_summary(agent, messages, output);
    switch (outcome.kind) {
      case StepOutcome::Kind::summary:
        return {std::move(outcome.text), {}, CompactionState::on};
      case StepOutcome::Kind::failed:
        return {std::nullopt, std::move(outcome.text), CompactionState::off_after_failure};
      // Breaking out of the switch reaches the ladder step below it.
      case StepOutcome::Kind::too_long:
        break;
    }

    // Lossy is the last rung, so a too-long error there turns automatic compaction off as giving
    // no gain, not as a failure.
    if (step == CompactionInput::Lossy) {
      output.notice("(压缩阶梯已走完仍超窗:" + outcome.text + ")");
      return {std::nullopt, std::string(kLadderExhausted), CompactionState::off_after_no_gain};
    }
    const CompactionInput next =
        step == CompactionInput::Verbatim ? CompactionInput::VerbatimFitted : CompactionInput::Lossy;
    output.notice("(压缩输入超窗,降级重试:" + std::string(compaction_input_name(step)) + " → " +
                  std::string(compaction_input_name(next)) + ")");
    step = next;
  }
}

bool compact_history(Agent& agent, std::vector<ChatMessage>& history, AgentOutput& output,
                     std::optional<std::string_view> focus) {
  // This is measured before summarising, so the same estimator compares the old history with the
  // candidate.
  const uint32_t before = estimate_tokens(history);
  const std::string instruction = summary_request_text(focus);

  SummaryOutcome outcome = summarize_history(agent, history, instruction, output);
  if (!outcome.summary) {
    agent.compaction_suppressed = outcome.suppressed;
    record(agent, "rejected", outcome.reason);
    output.notice("(✗ 压缩失败:" + outcome.reason + ";已抑制自动压缩,可用 /compact 强制重试)");
    return false;
  }

  // The summary is applied to a copy, so `history` stays whole until the gain is confirmed.
  std::vector<ChatMessage> candidate = apply_summary(history, *outcome.summary);
  const uint32_t after = estimate_tokens(candidate);
  const std::string b = std::to_string(before);
  const std::string a = std::to_string(after);
  // Equal estimates count as no gain, so a change from 40000 to 40000 is rejected and suppresses
  // compaction.
  if (after >= before) {
    agent.compaction_suppressed = CompactionState::off_after_no_gain;
    record(agent, "rejected", "无收益 " + b + "→" + a);
    output.notice("(压缩无收益:约 " + b + " → " + a +
                  " tokens,已放弃并抑制;上下文窗口可能过小,可调大 context_window)");
    return false;
  }

  // A success turns automatic compaction back on, even after an earlier suppression.
  history = std::move(candidate);
  agent.compaction_suppressed = CompactionState::on;
  record(agent, "allow", b + "→" + a + " tokens");
  output.notice("(✓ 上下文已压缩:约 " + b + " → " + a + " tokens)");
  return true;
}

}  // namespace kiv
