// A shell command the user asked for ("/run", "!" and the commit flow's git
// commands), under the same permission policy and audit log as the model's.
#pragma once

#include <string>
#include <string_view>

#include "agent/agent.h"
#include "agent/output.h"

namespace kiv {

struct GatedCommandOutcome {
  enum class Kind { ran, denied, cancelled };
  Kind kind = Kind::ran;
  // ran: the command's output text ("(空命令)" for a blank command);
  // denied: the policy's reason, as it is (the caller shows it through the
  // terminal's escaping writer);
  // cancelled: empty.
  std::string text;
};

// Rates the trimmed command, asks through `output` when the policy says ask,
// records the outcome in the audit log and runs the command in the project
// directory. Never throws.
GatedCommandOutcome run_gated_command(Agent& agent, std::string_view command, AgentOutput& output);

}  // namespace kiv
