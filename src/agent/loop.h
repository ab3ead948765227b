// The agent turn loop: request, streamed answer, tool calls, next request,
// until the model answers without tool calls or a limit is reached.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "agent/output.h"
#include "base/chat.h"
#include "base/json_fwd.h"

namespace kiv {

// Rounds one run may begin, whatever started them.
inline constexpr uint32_t kMaxRounds = 40;
// TodoGate reminders one run may give.
inline constexpr uint32_t kMaxTodoReminders = 2;

// Repeat detection of one key (tool name, U+0001, arguments text).
struct RepeatEntry {
  uint64_t hash = 0;   // hash_str of the last result seen for the key
  uint32_t count = 0;  // identical results in a row since the last reset
};

// The state of one run of the loop; a sub-agent has its own.
struct LoopState {
  uint32_t round = 0;         // rounds begun so far
  uint32_t tools_tokens = 0;  // estimate of the tool list, fixed for the run
  uint32_t state_tokens = 0;  // estimate of this round's state message, 0 without one
  uint32_t todo_reminders = 0;
  std::optional<std::string> last_output;  // one-line summary of the latest tool result
  std::map<std::string, RepeatEntry> repeats;
};

// The transient "<state>" user message shown to weak models.
ChatMessage state_message(std::string_view cwd, const std::vector<TodoItem>& todos,
                          const std::optional<std::string>& last_output);

// SipHash-1-3 with both keys 0 over the text's bytes followed by 0xFF.
uint64_t hash_str(std::string_view text);

// Every carriage return and line feed replaced by one blank.
std::string flatten_newlines(std::string_view text);

// ceil(bytes / 4) of the compact JSON of the tool list.
uint32_t tools_token_estimate(const json& tools);

// (estimate_tokens(history) + tools_tokens) × calibration in single
// precision, rounded up, saturated to 0 … 4294967295.
uint32_t scaled_estimate(const std::vector<ChatMessage>& history, uint32_t tools_tokens,
                         float calibration);

// The calibration factor after one usage report: the sample prompt / estimate
// replaces a factor of 1 outright and is blended 0.3 into any other.
float blend_calibration(float factor, uint32_t prompt_tokens, uint32_t estimate);

// Runs the conversation until the model answers without tool calls (and no
// todo reminder is due), the round cap or `max_turns` is reached, or a
// request fails. Never throws; the caller learns nothing of how it ended.
void run_agent_loop(Agent& agent, std::vector<ChatMessage>& history, std::vector<TodoItem>& todos,
                    bool is_subagent, AgentOutput& output, const json& tools);

}  // namespace kiv
