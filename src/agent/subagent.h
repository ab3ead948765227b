// The task tool: a nested run of the turn loop with a conversation of its
// own on the same agent; its last answer is the call's result.
#pragma once

#include <string>
#include <string_view>

#include "agent/agent.h"
#include "agent/output.h"

namespace kiv {

// `is_subagent` is the flag of the calling run: a sub-agent cannot start
// another one. Returns the result text; never throws.
std::string run_subagent(Agent& agent, std::string_view arguments, bool is_subagent,
                         AgentOutput& output);

}  // namespace kiv
