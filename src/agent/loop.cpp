#include "agent/loop.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <exception>
#include <utility>
#include <variant>

#include "agent/compaction.h"
#include "agent/tool_calls.h"
#include "base/error.h"
#include "base/hash.h"
#include "base/json.h"
#include "context/compact.h"
#include "gateway/gateway.h"
#include "tools/builtin_tools.h"

namespace kiv {

namespace {

// The calibration factor moves slowly: each new sample weighs 30 %.
constexpr float kCalibrationKeptWeight = 0.7f;
constexpr float kCalibrationSampleWeight = 0.3f;

uint32_t ceil_div4(size_t bytes) { return static_cast<uint32_t>((bytes + 3) / 4); }

// Removes the transient state message however the request ends.
class StateMessageGuard {
 public:
  explicit StateMessageGuard(std::vector<ChatMessage>& history) : history_(history) {}
  ~StateMessageGuard() {
    if (active_ && !history_.empty()) history_.pop_back();
  }
  void set_active() { active_ = true; }
  StateMessageGuard(const StateMessageGuard&) = delete;
  StateMessageGuard& operator=(const StateMessageGuard&) = delete;

 private:
  std::vector<ChatMessage>& history_;
  bool active_ = false;
};

bool may_compact(const Agent& agent, bool is_subagent) {
  return !is_subagent && agent.compaction_suppressed == CompactionState::on;
}

}  // namespace

uint64_t hash_str(std::string_view text) {
  std::string bytes(text);
  bytes.push_back(static_cast<char>(0xFF));
  return siphash(0, 0, 1, 3, bytes);
}

std::string flatten_newlines(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

ChatMessage state_message(std::string_view cwd, const std::vector<TodoItem>& todos,
                          const std::optional<std::string>& last_output) {
  std::string content = "<state>\n当前工作目录:";
  content += cwd;
  if (!todos.empty()) {
    content += "\n待办进度:\n";
    content += render_todo_list(todos);
  }
  if (last_output) {
    content += "\n上一步工具输出(摘要):";
    content += *last_output;
  }
  content += "\n据以上真实状态继续,别丢中间结果或重复已完成的步骤。\n</state>";
  return ChatMessage::user(std::move(content));
}

uint32_t tools_token_estimate(const json& tools) { return ceil_div4(dump_compact(tools).size()); }

uint32_t scaled_estimate(const std::vector<ChatMessage>& history, uint32_t tools_tokens,
                         float calibration) {
  uint32_t x = estimate_tokens(history) + tools_tokens;  // wraps at 32 bits
  float scaled = std::ceil(static_cast<float>(x) * calibration);
  // A float-to-integer conversion out of range is undefined: clamp first.
  if (!(scaled > 0.0f)) return 0;  // negative, zero or not a number
  if (scaled >= 4294967296.0f) return UINT32_MAX;
  return static_cast<uint32_t>(scaled);
}

float blend_calibration(float factor, uint32_t prompt_tokens, uint32_t estimate) {
  if (prompt_tokens == 0 || estimate == 0) return factor;
  float sample = static_cast<float>(prompt_tokens) / static_cast<float>(estimate);
  if (std::fabs(factor - 1.0f) < FLT_EPSILON) return sample;
  return kCalibrationKeptWeight * factor + kCalibrationSampleWeight * sample;
}

namespace {

// One loop of the run: the tools offered, whether it is a sub-agent's, and
// where its notices go.
struct Loop {
  Agent& agent;
  std::vector<ChatMessage>& history;
  std::vector<TodoItem>& todos;
  bool is_subagent;
  AgentOutput& output;
  const json& tools;
  LoopState state;

  bool may_compact() const { return kiv::may_compact(agent, is_subagent); }
};

// Counts the round about to begin; false when a limit ends the run first.
bool begin_round(Loop& loop) {
  if (loop.state.round >= kMaxRounds) {
    loop.output.notice("(达到工具轮次上限,已停止)");
    return false;
  }
  uint32_t index = loop.state.round++;
  const std::optional<uint32_t>& max_turns = loop.agent.max_turns;
  if (max_turns && index >= *max_turns) {
    loop.output.notice("已达最大轮次 " + std::to_string(*max_turns) + ",停止");
    return false;
  }
  return true;
}

// Compacts the history when its estimate has reached the threshold of the
// context window. A window of 0 switches automatic compaction off.
void compact_at_threshold(Loop& loop) {
  Agent& agent = loop.agent;
  if (!loop.may_compact() || agent.context_window == 0) return;
  uint32_t est = scaled_estimate(loop.history, loop.state.tools_tokens, agent.calibration_factor);
  uint64_t pct = agent.compaction.threshold_percent;
  if (uint64_t(est) * 100 < uint64_t(agent.context_window) * pct) return;
  loop.output.notice("(上下文已用约 " + std::to_string(est) + "/" + std::to_string(agent.context_window) +
                     " tokens,达 " + std::to_string(pct) + "% 阈值,开始压缩……)");
  compact_history(agent, loop.history, loop.output);
}

// The reply to the history, or the text of the request's failure. A weak
// model sees the transient state message at the history's end, for this
// request only: it leaves the history with the guard, on every path.
std::variant<ChatCompletion, std::string> request_reply(Loop& loop) {
  Agent& agent = loop.agent;
  StateMessageGuard guard(loop.history);
  loop.state.state_tokens = 0;
  if (agent.weak_model && (!loop.todos.empty() || loop.state.last_output)) {
    ChatMessage msg = state_message(agent.project_dir, loop.todos, loop.state.last_output);
    loop.state.state_tokens = ceil_div4(msg.content ? msg.content->size() : 0);
    loop.history.push_back(std::move(msg));
    guard.set_active();
  }
  try {
    return chat_stream(agent.gateway, agent.model, loop.history, loop.tools, std::nullopt,
                       [&](std::string_view fragment) { loop.output.stream_text(fragment); });
  } catch (const Error& e) {
    return e.full_text();
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

// After a failed request: true when the context was too long and a
// compaction made room to try again; otherwise the failure is reported.
bool retry_after_failure(Loop& loop, std::string error_text) {
  if (loop.may_compact() && is_context_length_error(error_text)) {
    loop.output.notice("(触发上下文超窗,尝试压缩后重试)");
    if (compact_history(loop.agent, loop.history, loop.output)) return true;
  }
  loop.output.notice("✗ " + error_text);
  if (!loop.is_subagent) loop.agent.request_failure = std::move(error_text);
  return false;
}

// The gateway's count of the prompt's tokens calibrates the estimates.
void calibrate(Loop& loop, const ChatCompletion& reply) {
  if (!reply.prompt_tokens || *reply.prompt_tokens == 0) return;
  uint32_t d = estimate_tokens(loop.history) + loop.state.tools_tokens + loop.state.state_tokens;
  loop.agent.calibration_factor = blend_calibration(loop.agent.calibration_factor, *reply.prompt_tokens, d);
}

// An answer without tool calls while todo items are open: a reminder goes
// into the history (true: the run goes on), up to kMaxTodoReminders times.
bool remind_open_todos(Loop& loop) {
  size_t open = 0;
  for (const auto& t : loop.todos)
    if (!t.done) ++open;
  if (open == 0 || loop.state.todo_reminders >= kMaxTodoReminders) return false;
  ++loop.state.todo_reminders;
  std::string count = std::to_string(open);
  loop.output.notice("(TodoGate:还有 " + count + " 项待办未完成,提醒继续)");
  loop.history.push_back(ChatMessage::user(marked(kSystemReminderMarker,
                                                  "待办列表还有 " + count + " 项未完成:\n" +
                                                      render_todo_list(loop.todos) +
                                                      "\n若任务确已完成请用 todo_write 勾掉,否则继续执行。")));
  return true;
}

void run_tool_calls(Loop& loop, ChatCompletion& reply) {
  // The calls are handled from this local list: every handler appends to
  // the history, which may move the assistant message's own copy.
  std::vector<ToolCall> calls = std::move(reply.tool_calls);
  ChatMessage assistant{"assistant", std::nullopt, calls, std::nullopt};
  if (!reply.text.empty()) assistant.content = reply.text;
  loop.history.push_back(std::move(assistant));
  for (const ToolCall& call : calls)
    handle_tool_call(loop.agent, loop.history, loop.todos, loop.is_subagent, loop.output, loop.state, call);
}

// Compacts at once when the tools' output has taken the history past the
// context window.
void compact_past_window(Loop& loop) {
  Agent& agent = loop.agent;
  if (!loop.may_compact() || agent.context_window == 0) return;
  uint32_t est = scaled_estimate(loop.history, loop.state.tools_tokens, agent.calibration_factor);
  if (est <= agent.context_window) return;
  loop.output.notice("(工具输出后已超出上下文窗口,立即压缩)");
  compact_history(agent, loop.history, loop.output);
}

}  // namespace

void run_agent_loop(Agent& agent, std::vector<ChatMessage>& history, std::vector<TodoItem>& todos,
                    bool is_subagent, AgentOutput& output, const json& tools) {
  Loop loop{agent, history, todos, is_subagent, output, tools, LoopState{}};
  loop.state.tools_tokens = tools_token_estimate(tools);
  if (!is_subagent) agent.request_failure.reset();

  while (begin_round(loop)) {
    compact_at_threshold(loop);
    std::variant<ChatCompletion, std::string> got = request_reply(loop);
    if (std::string* error_text = std::get_if<std::string>(&got)) {
      if (retry_after_failure(loop, std::move(*error_text))) continue;
      return;
    }
    ChatCompletion& reply = std::get<ChatCompletion>(got);
    calibrate(loop, reply);
    if (reply.tool_calls.empty()) {
      history.push_back(ChatMessage::assistant(reply.text));
      if (remind_open_todos(loop)) continue;
      return;
    }
    run_tool_calls(loop, reply);
    compact_past_window(loop);
  }
}

}  // namespace kiv
