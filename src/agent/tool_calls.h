// One tool call of a model reply: dispatch, permission decision, approval,
// audit record, execution, and the one "tool" message that answers it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "agent/loop.h"
#include "agent/output.h"
#include "base/chat.h"
#include "trust/permission_action.h"

namespace kiv {

// The scope an Always answer grants: for bash the first word of the command
// (the first two for "git" and "cargo"), the command itself when it holds no
// word; for every other kind the target. For a shell, an interpreter, a
// package runner or make it names what runs: the script, module, package
// script or target ("bash scripts/t.sh", "python3 -m unittest", "npm test",
// "make test"), the whole command for code given on the line, and nothing
// (an empty scope: no rule) for a program read from standard input. The
// words are read as the rules match them: quotes removed.
struct CommandScope {
  std::string text;
  // The scope is the whole command and covers it alone, no words after it:
  // code on the line, SQL, a container's command.
  bool whole = false;
};
CommandScope command_scope(ActionKind kind, std::string_view target);

// Whether a plan-mode run may call this tool (remember refuses by itself).
bool plan_mode_allows(std::string_view tool_name);

// The result of a call refused because the run is in plan mode.
std::string plan_mode_refusal(std::string_view tool_name);

// The text of a call before the loop's bookkeeping: the tool's output, a
// refusal or a failure text. Never throws.
std::string tool_call_result(Agent& agent, std::vector<TodoItem>& todos, bool is_subagent,
                             AgentOutput& output, const ToolCall& call);

// Handles one call and appends exactly one "tool" message answering it to
// `history`; updates the run's last output summary and repeat table.
void handle_tool_call(Agent& agent, std::vector<ChatMessage>& history, std::vector<TodoItem>& todos,
                      bool is_subagent, AgentOutput& output, LoopState& state,
                      const ToolCall& call);

}  // namespace kiv
