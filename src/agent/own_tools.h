// The agent's own tools that run inside the engine: "skill" loads a skill's
// instructions (asking once per skill for its shell-command grants) and
// "remember" appends a note to the project memory file.
#pragma once

#include <string>
#include <string_view>

#include "agent/agent.h"
#include "agent/output.h"

namespace kiv {

std::string run_skill_tool(Agent& agent, std::string_view arguments, AgentOutput& output);

// Changes the agent only through its audit log.
std::string run_remember_tool(Agent& agent, std::string_view arguments, AgentOutput& output);

}  // namespace kiv
