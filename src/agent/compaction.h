// Context compaction: the model summarises a history that has grown too large
// for its context window, and the history is rebuilt around that summary.
//
// compact_history → summarize_history (the input ladder: Verbatim,
// VerbatimFitted, Lossy) → request_summary (the attempts of one step).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "agent/output.h"
#include "base/chat.h"

namespace kiv {

// What the attempts of one ladder step came to.
struct StepOutcome {
  enum class Kind {
    summary,   // `text` is the trimmed summary
    too_long,  // the request did not fit the window; `text` is the error text
    failed,    // `text` is the reason
  };
  Kind kind = Kind::failed;
  std::string text;
};

// What the whole ladder came to: a summary, or a failure with its reason and
// the suppression state it leaves.
struct SummaryOutcome {
  std::optional<std::string> summary;
  std::string reason;
  CompactionState suppressed = CompactionState::off_after_failure;
};

// Up to `max_attempts` summary requests with `messages`, each bounded by
// `summary_timeout_secs`, with a retry notice and a pause of
// `retry_delay_secs` before every further attempt. A context-length error
// ends the step at once; so does an error text holding "401", "403" or "400".
StepOutcome request_summary(const Agent& agent, const std::vector<ChatMessage>& messages,
                            AgentOutput& output);

// Walks the input ladder from Verbatim: each step sends the prepared history
// followed by the instruction as a user message, and steps down when the
// request was too long. Past Lossy the ladder is exhausted (state 2); every
// other failure leaves state 1.
SummaryOutcome summarize_history(const Agent& agent, const std::vector<ChatMessage>& history,
                                 std::string_view instruction, AgentOutput& output);

// Replaces `history` by the system messages, a summary written by the model
// and the recent exchange, when that is strictly smaller by the token
// estimate. Sets `agent.compaction_suppressed` on every outcome, appends
// exactly one "compact" audit record and ends with one final notice. Returns
// true only when the history was replaced; otherwise `history` is untouched.
// `history` must not be storage owned by `agent`.
bool compact_history(Agent& agent, std::vector<ChatMessage>& history, AgentOutput& output,
                     std::optional<std::string_view> focus = std::nullopt);

}  // namespace kiv
