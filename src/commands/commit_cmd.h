// The commit flow of "/commit" and "kiv commit": every change staged and
// committed with one line of message, the user's or one the model writes.
// Its git commands pass the permission policy like any typed command.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/agent.h"
#include "agent/output.h"

namespace kiv {

// Characters kept of a model-written message.
inline constexpr size_t kMaxCommitMessageChars = 100;
// Characters of the diff sent to the model.
inline constexpr size_t kCommitDiffChars = 4000;

// The model's reply reduced to a one-line message (possibly empty), without
// control characters; a carriage return ends the line.
std::string clean_commit_message(std::string_view reply);

// `text` as one single-quoted word for sh.
std::string shell_single_quote(std::string_view text);

// The text up to the first line feed, a carriage return before it dropped.
std::string first_line(std::string_view text);

// Runs the flow; every outcome is printed on stdout. Never fails.
void run_commit(const std::optional<std::string>& message, Agent& agent, AgentOutput& output,
                bool in_repository);

}  // namespace kiv
