// Token estimation and the history helpers that context compaction is built
// from. Every function here is pure: it reads the history it is given and
// returns a new value; nothing talks to the gateway, writes output or keeps
// state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chat.h"

namespace kiv {

// How much of the history a summary request carries. Compaction tries the
// values in this order and steps down on a context-length error.
enum class CompactionInput {
  Verbatim,        // the whole history, unchanged
  VerbatimFitted,  // trimmed to the context window minus the reserve
  Lossy,           // long tool results cut, then trimmed to 70% of the window
};

// "Verbatim", "VerbatimFitted" or "Lossy", as the compaction notices show it.
std::string_view compaction_input_name(CompactionInput input);

// Prefixes of the user messages the program inserts itself. A user message
// that starts with none of them is a real user message.
inline constexpr std::string_view kSystemReminderMarker = "<system-reminder>";
inline constexpr std::string_view kPlanModeMarker = "<plan-mode>";
inline constexpr std::string_view kCompactedContextMarker = "<compacted-context>";

// `body` between `marker` and its closing tag ("<x>" closes with "</x>").
std::string marked(std::string_view marker, std::string_view body);

// Appended to a tool result that the lossy preparation cut.
inline constexpr std::string_view kToolOutputCutMarker = "\n…[工具输出已截断]";

// Tool results longer than this many characters are cut by the lossy
// preparation.
inline constexpr size_t kLossyToolResultChars = 400;

// Token estimate of one message: ceil(n / 4), n being the UTF-8 bytes of its
// role, its content, each tool call's id, function name and arguments (not
// the type) and its tool_call_id.
uint32_t estimate_message_tokens(const ChatMessage& message);

// Token estimate of a history: the sum of the per-message estimates, wrapping
// at 32 bits. Tool definitions and the calibration factor are not part of it.
uint32_t estimate_tokens(const std::vector<ChatMessage>& history);

// True when a gateway error text says that the context window was exceeded
// (ASCII letters compared without case).
bool is_context_length_error(std::string_view error_text);

// The history sent with a summary request at the given input strength.
// `window` and `reserve` are in tokens.
std::vector<ChatMessage> prepare_history(const std::vector<ChatMessage>& history,
                                         CompactionInput input, uint32_t window, uint32_t reserve);

// Keeps every system message (moved to the front) and the newest other
// messages that fit into `budget` tokens together with them, stopping at the
// first message that does not fit; then repairs the tool-call pairs.
std::vector<ChatMessage> trim_to_budget(const std::vector<ChatMessage>& history, uint32_t budget);

// Drops tool results whose call is missing, and tool calls whose result is
// missing (an assistant message left with neither calls nor content goes
// too). Pairing is by id, anywhere in the list; the order is kept.
std::vector<ChatMessage> repair_tool_pairs(std::vector<ChatMessage> history);

// Index of the last real user message, if any.
std::optional<size_t> last_real_user_index(const std::vector<ChatMessage>& history);

// The instruction that asks the model for the summary, with the focus line
// appended when `focus` holds more than white space.
std::string summary_request_text(std::optional<std::string_view> focus);

// The user message that carries a finished summary.
ChatMessage compacted_context_message(std::string_view summary);

// The history rebuilt around a summary: the system messages, the summary
// message and the recent tail from the last real user message on. When that
// is not smaller than `history` or its tool pairs are not in order, the
// fallback keeps only the system messages, the summary message and the last
// real user message. The result may still be larger than `history`; the
// caller decides whether to use it.
std::vector<ChatMessage> apply_summary(const std::vector<ChatMessage>& history,
                                       std::string_view summary);

// Iterator step over the system messages of a history: returns a copy of the
// first system message at or after `pos` and moves `pos` past it, or nothing
// (with `pos` at the end) when there is none left.
std::optional<ChatMessage> next_system_message(const std::vector<ChatMessage>& history,
                                               size_t& pos);

}  // namespace kiv
