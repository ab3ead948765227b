/*
 * Shrinks a chat history that has outgrown the model's context window by having the model
 * summarise it. Token counts are estimates: a quarter of the bytes, rounded up. prepare_history
 * chooses what is sent for summarising: the history as is, trimmed to the window minus a reserve,
 * or with long tool results cut and trimmed to 70% of the window. trim_to_budget keeps the system
 * messages and the newest tail that fits, and repair_tool_pairs then drops calls and results that
 * lost their partner. apply_summary builds the new history from the system messages, a marked
 * summary message and the turns from the last real user message onwards.
 */
#include "context/compact.h"

#include <array>
#include <unordered_set>
#include <utility>

#include "base/utf8.h"

namespace kiv {

namespace {

// The fixed summary instruction (407 characters). Its commas, colons,
// semicolons and parentheses are ASCII; the dashes are U+2014.
constexpr std::string_view kSummaryInstruction =
    "上面是一段即将因超出上下文窗口而被压缩的工作会话。请你输出一份**详尽的中文摘要**,它将成为后续工作的唯一上下文——遗漏即等于永久丢失。请严格按以下六段组织:\n"
    "\n"
    "1. **用户的核心诉求与意图**:用户要做什么、为什么;明确的约束与偏好。\n"
    "2. **关键技术概念与约定**:涉及的技术栈、架构决策、项目特有约定。\n"
    "3. **已读写的文件与关键改动**:文件路径 + 改了什么/为什么;重要代码片段原样保留。\n"
    "4. **已解决的问题与当前状态**:已完成什么、验证结果如何、还有什么在半途。\n"
    "5. **用户的全部指令要点**:按时间列出用户提过的每条明确要求,尤其是纠正与否决——不得遗漏。\n"
    "6. **下一步**:当前正在做的事,以及紧接着该做什么。\n"
    "\n"
    "要求:具体而非空泛(写「把 add 的 a-b 改成 a+b」而不是「修了个 bug」);保留文件路径、命令、错误信息原文;不要评论摘要本身,直接输出六段内容。";

constexpr std::string_view kFocusPrefix = "\n\n用户特别要求本次摘要侧重:";

constexpr std::string_view kCompactedContextIntro =
    "\n"
    "此前的会话内容因超出上下文窗口已被压缩,以下摘要是它的唯一留存,请据此继续工作(不要重复已完成的步骤):\n"
    "\n";

// Lower-case phrases by which gateways report an exceeded context window,
// tested in this order.
constexpr std::array<std::string_view, 7> kContextLengthPhrases = {
    "context_length_exceeded", "maximum context length", "maximum prompt length",
    "prompt is too long",      "too long for this model", "context window",
    "reduce the length",
};

bool is_system(const ChatMessage& m) { return m.role == "system"; }

// A user message that opens with one of these markers is not a real user turn. This includes the
// summary built by compacted_context_message, so a later compaction does not treat an old summary
// as the last user turn.
bool starts_with_marker(std::string_view content) {
  return content.starts_with(kSystemReminderMarker) || content.starts_with(kPlanModeMarker) ||
         content.starts_with(kCompactedContextMarker);
}

bool is_real_user_message(const ChatMessage& m) {
  // A user message with no content still counts as real.
  return m.role == "user" && (!m.content || !starts_with_marker(*m.content));
}

std::vector<ChatMessage> system_messages(const std::vector<ChatMessage>& history) {
  std::vector<ChatMessage> out;
  size_t pos = 0;
  while (auto m = next_system_message(history, pos)) out.push_back(std::move(*m));
  return out;
}

// True when every tool result follows its call (or stands in the call's own
// message) and every call has such a result.
bool tool_pairs_in_order(const std::vector<ChatMessage>& history) {
  // The sets hold views into the messages' strings, so they are valid only while history lives. A
  // result seen before its call fails at once. For example, a result "x" at index 1 followed by
  // the call "x" at index 3 returns false.
  std::unordered_set<std::string_view> called;
  std::unordered_set<std::string_view> answered;
  for (const ChatMessage& m : history) {
    if (m.tool_calls) {
      for (const ToolCall& call : *m.tool_calls) called.insert(call.id);
    }
    if (m.tool_call_id) {
      if (!called.contains(*m.tool_call_id)) return false;
      answered.insert(*m.tool_call_id);
    }
  }
  for (std::string_view id : called) {
    if (!answered.contains(id)) return false;
  }
  return true;
}

bool has_system_message(const std::vector<ChatMessage>& history) {
  for (const ChatMessage& m : history) {
    if (is_system(m)) return true;
  }
  return false;
}

}  // namespace

// For a marker "<m>" the output is "<m>body</m>": the closing tag replaces the marker's first
// character with "</". The reserve is exactly the final size.
std::string marked(std::string_view marker, std::string_view body) {
  std::string out;
  out.reserve(2 * marker.size() + 1 + body.size());
  out += marker;
  out += body;
  out += "</";
  out += marker.substr(1);
  return out;
}

std::string_view compaction_input_name(CompactionInput input) {
  switch (input) {
    case CompactionInput::Verbatim:
      return "Verbatim";
    case CompactionInput::VerbatimFitted:
      return "VerbatimFitted";
    case CompactionInput::Lossy:
      return "Lossy";
  }
  // Reached only for a value outside the enumerators.
  return "Verbatim";
}

uint32_t estimate_message_tokens(const ChatMessage& m) {
  uint64_t n = m.role.size();
  if (m.content) n += m.content->size();
  if (m.tool_calls) {
    for (const ToolCall& call : *m.tool_calls) {
      n += call.id.size() + call.function.name.size() + call.function.arguments.size();
    }
  }
  if (m.tool_call_id) n += m.tool_call_id->size();
  // The sum is kept in 64 bits and then divided by four, rounding up. For example, 10 bytes give 3
  // tokens.
  return static_cast<uint32_t>((n + 3) / 4);
}

uint32_t estimate_tokens(const std::vector<ChatMessage>& history) {
  uint32_t sum = 0;  // unsigned arithmetic: wraps at 32 bits
  for (const ChatMessage& m : history) sum += estimate_message_tokens(m);
  return sum;
}

bool is_context_length_error(std::string_view error_text) {
  const std::string lower = utf8::ascii_lower(error_text);
  // The match is ASCII case-insensitive, and any phrase found anywhere in the text is enough.
  for (std::string_view phrase : kContextLengthPhrases) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

std::vector<ChatMessage> prepare_history(const std::vector<ChatMessage>& history,
                                         CompactionInput input, uint32_t window, uint32_t reserve) {
  switch (input) {
    case CompactionInput::Verbatim:
      break;
    case CompactionInput::VerbatimFitted:
      // Example: window 1000 and reserve 200 give a budget of 800. A reserve at or above the
      // window gives 0, which leaves room for system messages only.
      return trim_to_budget(history, window > reserve ? window - reserve : 0);
    case CompactionInput::Lossy: {
      std::vector<ChatMessage> copy = history;
      for (ChatMessage& m : copy) {
        // Only tool results with content are cut; calls and other messages pass unchanged.
        if (!m.tool_call_id || !m.content) continue;
        std::string& text = *m.content;
        // The cut falls on a character boundary, so the UTF-8 stays whole.
        const size_t cut = utf8::byte_offset_of_char(text, kLossyToolResultChars);
        if (cut == text.size()) continue;  // 400 characters or fewer
        text.resize(cut);
        text += kToolOutputCutMarker;
      }
      // The division comes first, so 1000 gives 700 and 15 gives 7.
      return trim_to_budget(copy, window / 10 * 7);
    }
  }
  return history;
}

std::vector<ChatMessage> trim_to_budget(const std::vector<ChatMessage>& history, uint32_t budget) {
  std::vector<ChatMessage> out = system_messages(history);
  if (!out.empty()) {
    const uint32_t fixed = estimate_tokens(out);
    // System messages are always kept. Their cost is taken first, and if they alone exceed the
    // budget, nothing else fits.
    budget = budget > fixed ? budget - fixed : 0;
  }

  // Walk the other messages from the newest; the first one that does not fit
  // ends the walk.
  size_t first_taken = history.size();
  for (size_t i = history.size(); i-- > 0;) {
    const ChatMessage& m = history[i];
    if (is_system(m)) continue;
    const uint32_t cost = estimate_message_tokens(m);
    // Breaking rather than skipping keeps the result a contiguous newest tail. Example: with a
    // budget of 100 and costs, newest first, of 40, 70 and 10, only the 40 is kept.
    if (cost > budget) break;
    budget -= cost;
    first_taken = i;
  }
  // System messages from anywhere in the history end up at the front; the others keep their order.
  for (size_t i = first_taken; i < history.size(); ++i) {
    if (!is_system(history[i])) out.push_back(history[i]);
  }
  return repair_tool_pairs(std::move(out));
}

std::vector<ChatMessage> repair_tool_pairs(std::vector<ChatMessage> history) {
  // Both sets are built from the whole list before anything is dropped.
  std::unordered_set<std::string> call_ids;
  std::unordered_set<std::string> result_ids;
  for (const ChatMessage& m : history) {
    if (m.tool_calls) {
      for (const ToolCall& call : *m.tool_calls) call_ids.insert(call.id);
    }
    if (m.tool_call_id) result_ids.insert(*m.tool_call_id);
  }

  std::vector<ChatMessage> out;
  out.reserve(history.size());
  for (ChatMessage& m : history) {
    // A result whose call is absent is dropped; order is not checked here.
    if (m.tool_call_id && !call_ids.contains(*m.tool_call_id)) continue;
    if (m.tool_calls) {
      std::vector<ToolCall>& calls = *m.tool_calls;
      std::erase_if(calls, [&](const ToolCall& c) { return !result_ids.contains(c.id); });
      if (calls.empty()) {
        m.tool_calls.reset();
        // An assistant message left with no calls and no text is dropped entirely.
        if (!m.content || m.content->empty()) continue;
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::optional<size_t> last_real_user_index(const std::vector<ChatMessage>& history) {
  for (size_t i = history.size(); i-- > 0;) {
    if (is_real_user_message(history[i])) return i;
  }
  return std::nullopt;
}

std::string summary_request_text(std::optional<std::string_view> focus) {
  std::string text(kSummaryInstruction);
  if (focus) {
    const std::string_view trimmed = utf8::trim(*focus);
    if (!trimmed.empty()) {
      text += kFocusPrefix;
      text += trimmed;
    }
  }
  return text;
}

ChatMessage compacted_context_message(std::string_view summary) {
  std::string body;
  body.reserve(kCompactedContextIntro.size() + summary.size() + 1);
  body += kCompactedContextIntro;
  body += summary;
  body += '\n';
  return ChatMessage::user(marked(kCompactedContextMarker, body));
}

std::vector<ChatMessage> apply_summary(const std::vector<ChatMessage>& history,
                                       std::string_view summary) {
  // With no real user message, the candidate is just the system messages and the summary.
  const uint32_t before = estimate_tokens(history);
  const std::optional<size_t> last_user = last_real_user_index(history);

  std::vector<ChatMessage> candidate = system_messages(history);
  candidate.push_back(compacted_context_message(summary));
  if (last_user) {
    candidate.insert(candidate.end(), history.begin() + static_cast<std::ptrdiff_t>(*last_user),
                     history.end());
  }
  candidate = repair_tool_pairs(std::move(candidate));
  // The candidate is taken only if it keeps a system message, has every pair in order and is
  // estimated smaller than the old history. Otherwise the fallback keeps just the last real user
  // message after the summary.
  if (has_system_message(candidate) && tool_pairs_in_order(candidate) &&
      estimate_tokens(candidate) < before) {
    return candidate;
  }

  std::vector<ChatMessage> fallback = system_messages(history);
  fallback.push_back(compacted_context_message(summary));
  if (last_user) fallback.push_back(history[*last_user]);
  return repair_tool_pairs(std::move(fallback));
}

std::optional<ChatMessage> next_system_message(const std::vector<ChatMessage>& history,
                                               size_t& pos) {
  while (pos < history.size()) {
    const ChatMessage& m = history[pos++];
    if (is_system(m)) return m;
  }
  return std::nullopt;
}

}  // namespace kiv
