/*
 * Checks the helpers that shrink a chat history to fit a model's context window: token estimates,
 * detection of context-length errors, and trimming to a token budget. It also covers repair of
 * tool calls and results cut apart, the three prepare_history inputs, and the summary request and
 * replacement. Small builders make system, user, assistant, tool-call and tool-result messages,
 * and shape renders a history as one string so each expectation reads as a short line. Most token
 * figures below follow the estimate rule tested first: a message's bytes divided by four and
 * rounded up.
 */
#include "context/compact.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "support/test_support.h"

namespace kiv {
namespace {

using History = std::vector<ChatMessage>;

ChatMessage sys(std::string text) { return ChatMessage::system(std::move(text)); }
ChatMessage user(std::string text) { return ChatMessage::user(std::move(text)); }
ChatMessage asst(std::string text) { return ChatMessage::assistant(std::move(text)); }

// An assistant message calling the tools with the given ids.
ChatMessage calls(std::optional<std::string> content, std::initializer_list<const char*> ids) {
  // tool_calls is set to an empty vector rather than left absent, so an empty id list still yields
  // a message that carries a call list, which the repair tests strip or drop.
  ChatMessage m{"assistant", std::move(content), std::vector<ToolCall>{}, {}};
  // Every call names read_file with arguments "{}". Only the id matters for pairing, while the 9
  // and 2 bytes of these two texts enter the estimates below.
  for (const char* id : ids) m.tool_calls->push_back({id, "function", {"read_file", "{}"}});
  return m;
}

ChatMessage tool(std::string id, std::optional<std::string> text) {
  // The fields are role, content, the call list (left absent here) and the id of the call this
  // result answers.
  return {"tool", std::move(text), {}, std::move(id)};
}

std::string repeat(std::string_view unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// Compact description of a history, one token per message, for readable
// expectations: role, then content, then call ids / result id.
std::string shape(const History& h) {
  std::string out;
  for (const ChatMessage& m : h) {
    if (!out.empty()) out += " | ";
    out += m.role;
    // Absent content adds nothing and empty content adds a bare colon. So "assistant: calls[A]"
    // and "assistant calls[A]" tell an empty-content call message from one without content.
    if (m.content) {
      // Summary messages render as <summary>, so the expectations do not depend on the template
      // text.
      if (m.content->starts_with(kCompactedContextMarker)) {
        out += ":<summary>";
      } else {
        out += ":" + std::string(utf8::take_chars(*m.content, 12));
      }
    }
    if (m.tool_calls) {
      out += " calls[";
      for (size_t i = 0; i < m.tool_calls->size(); ++i) {
        out += (i ? "," : "") + (*m.tool_calls)[i].id;
      }
      out += "]";
    }
    if (m.tool_call_id) out += " result(" + *m.tool_call_id + ")";
  }
  return out;
}

// ---------------------------------------------------------------- estimates

TEST(EstimateTokens, CountsUtf8BytesRoundedUpPerMessage) {
  ChatMessage typed_call = calls(std::nullopt, {"c1"});
  (*typed_call.tool_calls)[0].type = "a-long-type-text-that-is-not-counted";
  // Each expected count is the byte total of role, content, result id and every call's id, name
  // and arguments, divided by 4 and rounded up for each message. The call type is left out.
  const struct {
    const char* name;
    History history;
    uint32_t expected;
  } rows[] = {
      {"empty history", {}, 0},
      {"four ASCII letters", {user("abcd")}, 2},                      // 4 + 4 bytes
      {"two Chinese characters", {user("你好")}, 3},                  // 4 + 6 bytes
      {"call without content", {calls(std::nullopt, {"c1"})}, 6},     // 9+2+9+2
      {"call type not counted", {typed_call}, 6},
      {"tool result with id", {tool("c1", "ok")}, 2},                 // 4+2+2
      {"content absent", {ChatMessage{"tool", {}, {}, {}}}, 1},
      {"ceil per message, not of the sum", {user("a"), user("a")}, 4},  // 2 + 2, not ceil(10/4)
      {"several calls", {calls("xy", {"c1", "c2"})}, 10},  // 9+2+2*(2+9+2) = 37 bytes
  };
  for (const auto& row : rows) {
    EXPECT_EQ(estimate_tokens(row.history), row.expected) << row.name;
  }
  // The single-message form agrees: "user" plus the 6 bytes of 你好 is 10 bytes, rounded up to 3.
  EXPECT_EQ(estimate_message_tokens(user("你好")), 3u);
}

// A phrase counts wherever it appears in the text, even inside a longer error with non-ASCII words
// around it, but its words must be separated exactly as listed.
TEST(ContextLengthError, RecognisesThePhrasesInAnyAsciiCase) {
  const struct {
    const char* text;
    bool expected;
  } rows[] = {
      {"网关返回 400 Bad Request: {\"error\":{\"message\":\"This model's Maximum Context Length "
       "is 8192 tokens\"}}",
       true},
      {"CONTEXT_LENGTH_EXCEEDED", true},
      {"maximum prompt length exceeded", true},
      {"Prompt Is Too Long: 210000 tokens > 200000 maximum", true},
      {"input is too long for this model", true},
      {"exceeds the Context Window", true},
      {"please Reduce The Length of the messages", true},
      {"网关返回 429 Too Many Requests: rate limit exceeded", false},
      {"maximum  context length", false},  // two blanks: not the phrase
      {"", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(is_context_length_error(row.text), row.expected) << row.text;
  }
}

TEST(CompactionInputName, NamesEachStep) {
  EXPECT_EQ(compaction_input_name(CompactionInput::Verbatim), "Verbatim");
  EXPECT_EQ(compaction_input_name(CompactionInput::VerbatimFitted), "VerbatimFitted");
  EXPECT_EQ(compaction_input_name(CompactionInput::Lossy), "Lossy");
}

// ---------------------------------------------------------------- trimming

TEST(TrimToBudget, TakesNewestMessagesUntilTheFirstThatDoesNotFit) {
  // Estimates: "user"+4 bytes = 2 tokens; "user"+36 bytes = 10 tokens.
  const History history = {user("old1"), user(repeat("x", 36)), user("new3"), user("new2"),
                           user("new1")};
  // The walk starts at the newest message and stops at the first that does not fit. For budget 5,
  // new1 and new2 take 4, then new3 needs 2 with only 1 left, so the walk ends there.
  const struct {
    uint32_t budget;
    const char* expected;
  } rows[] = {
      {6, "user:new3 | user:new2 | user:new1"},  // "old1" would fit but the walk stopped
      {5, "user:new2 | user:new1"},
      {4, "user:new2 | user:new1"},  // equal to the remaining budget fits
      {0, ""},
      {100, "user:old1 | user:xxxxxxxxxxxx | user:new3 | user:new2 | user:new1"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(shape(trim_to_budget(history, row.budget)), row.expected) << row.budget;
  }
}

TEST(TrimToBudget, SystemMessagesComeFirstAndAreAlwaysKept) {
  // The system messages cost 2 + 6 tokens; they stay even when over budget.
  const History history = {user("aaaa"), sys("s1"), user("bbbb"), sys(repeat("z", 16)),
                           user("cccc")};
  // The system messages take 8 of the 12 tokens, and cccc and bbbb use the remaining 4, so aaaa is
  // dropped. The kept system messages are moved ahead of the others in their own order.
  EXPECT_EQ(shape(trim_to_budget(history, 12)),
            "system:s1 | system:zzzzzzzzzzzz | user:bbbb | user:cccc");
  // With a budget below their 8 tokens, the system messages stay and nothing else is taken.
  EXPECT_EQ(shape(trim_to_budget(history, 3)), "system:s1 | system:zzzzzzzzzzzz");
}

TEST(TrimToBudget, RepairsPairsCutApart) {
  // The budget reaches the result of c1 but not its call.
  const History history = {sys("s"), user("task"), calls(std::nullopt, {"c1"}),
                           tool("c1", "data"), asst("done")};
  // Neither message of the c1 pair may appear on its own, so only the system message and the final
  // answer remain.
  EXPECT_EQ(shape(trim_to_budget(history, 2 + 3 + 3)), "system:s | assistant:done");
}

// Pairing goes by id across the whole history, not by position. Unanswered ids are taken out of a
// call list. An assistant message left with no calls loses its call list if it has non-empty
// content and is dropped otherwise.
TEST(RepairToolPairs, DropsUnpairedCallsAndResults) {
  const struct {
    const char* name;
    History input;
    const char* expected;
  } rows[] = {
      {"one of two calls answered",
       {calls("", {"A", "B"}), tool("A", "a")},
       "assistant: calls[A] | tool:a result(A)"},
      {"only call lost, empty content", {user("u"), calls("", {"A"})}, "user:u"},
      {"only call lost, no content", {user("u"), calls(std::nullopt, {"A"})}, "user:u"},
      {"only call lost, content kept", {calls("thinking", {"A"})}, "assistant:thinking"},
      {"empty call list removed", {calls("hi", {}), calls("", {})}, "assistant:hi"},
      {"orphan result dropped", {user("u"), tool("X", "x")}, "user:u"},
      {"result before its call still counts",
       {tool("A", "a"), calls(std::nullopt, {"A"})},
       "tool:a result(A) | assistant calls[A]"},
      {"plain messages untouched", {sys("s"), user(""), asst("")}, "system:s | user: | assistant:"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(shape(repair_tool_pairs(row.input)), row.expected) << row.name;
  }
}

// ---------------------------------------------------------- prepare_history

TEST(PrepareHistory, VerbatimIsAnUnrepairedCopy) {
  const History history = {sys("s"), tool("orphan", "x"), calls("", {"lost"}), user("u")};
  // Verbatim returns the history unchanged even with a window of 0, keeping the orphan result and
  // the unanswered call.
  EXPECT_EQ(prepare_history(history, CompactionInput::Verbatim, 0, 32768), history);
}

TEST(PrepareHistory, VerbatimFittedUsesWindowMinusReserveStoppingAtZero) {
  const History history = {sys("s"), user("aaaa"), user("bbbb")};  // 2 + 2 + 2 tokens
  // The budget is window minus reserve, floored at 0. 32000 - 32768 would be negative, so the
  // budget is 0 and only the system message stays. 32772 gives 4, of which the system message
  // takes 2 and bbbb the rest, and 32774 gives 6, enough for all.
  EXPECT_EQ(shape(prepare_history(history, CompactionInput::VerbatimFitted, 32000, 32768)),
            "system:s");
  EXPECT_EQ(shape(prepare_history(history, CompactionInput::VerbatimFitted, 32772, 32768)),
            "system:s | user:bbbb");
  EXPECT_EQ(shape(prepare_history(history, CompactionInput::VerbatimFitted, 32774, 32768)),
            "system:s | user:aaaa | user:bbbb");
}

// Only tool results longer than 400 characters are cut. The long user and assistant texts, a
// result of exactly 400 characters and an absent result are left alone. Lengths count characters,
// and 字 is 3 bytes.
TEST(PrepareHistory, LossyCutsOnlyLongToolResults) {
  const std::string long_text = repeat("文", 10000);
  const std::string r401 = repeat("字", 401);
  const std::string r400 = repeat("字", 400);
  const History history = {
      sys("s"),          user(repeat("u", 500)), asst(long_text),
      calls("", {"a", "b", "c"}), tool("a", r401), tool("b", r400),
      tool("c", std::nullopt),
  };
  // A window of 1,000,000 and a reserve of 0 leave a budget large enough that no message is
  // dropped, so only the cutting shows.
  const History out = prepare_history(history, CompactionInput::Lossy, 1000000, 0);
  ASSERT_EQ(out.size(), history.size());
  EXPECT_EQ(out[1], history[1]);
  EXPECT_EQ(out[2], history[2]);
  // The cut keeps the first 400 characters and appends a newline and the truncation notice.
  EXPECT_EQ(*out[4].content, repeat("字", 400) + "\n…[工具输出已截断]");
  EXPECT_EQ(out[5], history[5]);
  EXPECT_EQ(out[6], history[6]);
}

TEST(PrepareHistory, LossyTrimsAfterCutting) {
  // 10,000 bytes of tool output would not fit 700 tokens; cut to 400
  // characters the pair does.
  const History history = {sys("s"), user("task"), calls(std::nullopt, {"c1"}),
                           tool("c1", repeat("x", 10000))};
  // The cut runs before the trim. The uncut result alone costs at least 2,500 tokens, so the
  // newest-first walk would stop at it and keep only the system message.
  EXPECT_EQ(shape(prepare_history(history, CompactionInput::Lossy, 1000, 0)),
            "system:s | user:task | assistant calls[c1] | tool:xxxxxxxxxxxx result(c1)");
}

TEST(PrepareHistory, LossyBudgetIsSevenTenthsWithIntegerDivisionFirst) {
  // Each message costs 4 tokens; a window of 15 gives 7, so only one fits.
  const History history = {user(repeat("a", 12)), user(repeat("b", 12))};
  // Multiplying first, 15 * 7 / 10 would give 10 and keep both 4-token messages; 15 / 10 * 7 gives
  // 7.
  EXPECT_EQ(prepare_history(history, CompactionInput::Lossy, 15, 0).size(), 1u);
  // 20 / 10 * 7 = 14 holds both messages at 8 tokens.
  EXPECT_EQ(prepare_history(history, CompactionInput::Lossy, 20, 0).size(), 2u);  // budget 14
}

// ------------------------------------------------------- user index, texts

TEST(LastRealUserIndex, SkipsInsertedMessages) {
  // A user message is real unless its content starts, at its first byte and in exact case, with
  // one of the inserted-message markers. A message without content counts as real.
  const struct {
    const char* name;
    History history;
    std::optional<size_t> expected;
  } rows[] = {
      {"reminder skipped", {user("real"), asst("a"), user("<system-reminder>todo")}, 0},
      {"plan-mode and compacted skipped",
       {user("real"), user("<plan-mode>x"), user("<compacted-context>y")},
       0},
      {"leading blank makes it real", {user("real"), user(" <plan-mode>x")}, 1},
      {"marker is case-sensitive", {user("real"), user("<System-Reminder>")}, 1},
      {"no content is real", {user("a"), ChatMessage{"user", {}, {}, {}}, asst("b")}, 1},
      {"none", {sys("s"), asst("a"), user("<system-reminder>")}, std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(last_real_user_index(row.history), row.expected) << row.name;
  }
}

// The focus is trimmed of ASCII white space and the ideographic space U+3000. An empty or blank
// focus gives the fixed text alone, and any other focus is appended after a blank line.
TEST(SummaryRequestText, FixedInstructionAndTrimmedFocus) {
  const std::string fixed = summary_request_text(std::nullopt);
  EXPECT_EQ(fixed, kiv::test::golden("context/golden/summary_request.txt"));

  EXPECT_EQ(summary_request_text(""), fixed);
  EXPECT_EQ(summary_request_text(" \t\u3000\n"), fixed);
  EXPECT_EQ(summary_request_text("  数据库迁移 \u3000"), fixed + "\n\n用户特别要求本次摘要侧重:数据库迁移");
}

TEST(CompactedContextMessage, WrapsTheSummary) {
  const ChatMessage m = compacted_context_message("{}");
  EXPECT_EQ(m.role, "user");
  EXPECT_FALSE(m.tool_calls);
  EXPECT_FALSE(m.tool_call_id);
  // The template with "{}" in the summary's place.
  EXPECT_EQ(*m.content, kiv::test::golden("context/golden/compacted_context.txt"));
}

// ------------------------------------------------------------ apply_summary

TEST(ApplySummary, KeepsSystemMessagesSummaryAndRecentTail) {
  const std::string big = repeat("x", 4000);
  const History history = {
      sys("s"),       user("first task"), asst(big),          user("second task"),
      sys("mid"),     calls("", {"c1"}),  tool("c1", "out"),  user("<system-reminder>todo"),
      asst("ok"),
  };
  // The output keeps every system message in order, then the summary, then the tail from the last
  // real user message, "second task". The later <system-reminder> is skipped when finding that
  // start, and the 4000-byte answer before it is dropped.
  const History out = apply_summary(history, "SUMMARY");
  // A system message inside the tail appears twice.
  EXPECT_EQ(shape(out),
            "system:s | system:mid | user:<summary> | user:second task | system:mid | "
            "assistant: calls[c1] | tool:out result(c1) | user:<system-remi | assistant:ok");
  EXPECT_EQ(out[2], compacted_context_message("SUMMARY"));
}

// In each row the result falls back to the system messages, the summary and only the last real
// user message, dropping the rest of the tail. In "not smaller than before", the 300-character
// summary makes the compacted form larger than the 8-token history.
TEST(ApplySummary, FallsBackToSummaryAndLastUserMessage) {
  const std::string big = repeat("x", 4000);
  const struct {
    const char* name;
    History history;
    const char* expected;
  } rows[] = {
      {"no system message",
       {user("old"), asst(big), user("task"), asst("done")},
       "user:<summary> | user:task"},
      {"not smaller than before",
       {sys("s"), user("task"), asst("done")},
       "system:s | user:<summary> | user:task"},
      {"result stands before its call",
       {sys("s"), asst(big), user("task"), tool("c1", "r"), calls(std::nullopt, {"c1"})},
       "system:s | user:<summary> | user:task"},
      {"no real user message", {sys("s"), asst(big)}, "system:s | user:<summary>"},
      {"empty history", {}, "user:<summary>"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(shape(apply_summary(row.history, repeat("s", 300))), row.expected) << row.name;
  }
}

TEST(ApplySummary, DropsTailCallsWhoseResultsAreMissing) {
  // The newest assistant call has no result yet: the repair drops it, and the
  // shortened tail is accepted.
  const History history = {sys("s"), asst(repeat("x", 4000)), user("task"),
                           calls(std::nullopt, {"c9"})};
  // The tail from "task" holds the unanswered c9 call; after the repair drops it, only "task"
  // remains of the tail.
  EXPECT_EQ(shape(apply_summary(history, "S")), "system:s | user:<summary> | user:task");
}

// pos is advanced past each system message returned, so repeated calls yield a, then b, then
// nothing, with pos left at the history size.
TEST(NextSystemMessage, StepsThroughSystemMessagesInOrder) {
  const History history = {user("u"), sys("a"), asst("x"), sys("b")};
  size_t pos = 0;
  std::vector<std::string> seen;
  while (auto m = next_system_message(history, pos)) seen.push_back(*m->content);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(pos, history.size());
  EXPECT_FALSE(next_system_message(history, pos));
}

}  // namespace
}  // namespace kiv
