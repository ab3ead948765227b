/*
 * Runs the task tool: a fresh conversation on the same Agent, started from a sub-agent system
 * prompt and the task description, whose last non-empty assistant message becomes the tool result.
 */
#include "agent/subagent.h"

#include <exception>
#include <vector>

#include "agent/loop.h"
#include "agent/prompt.h"
#include "agent/tool_defs.h"
#include "base/json.h"

namespace kiv {

namespace {

// The "description" string of the arguments, untrimmed; empty when the text
// is not a JSON object holding a string under that key.
std::string description_of(std::string_view arguments) {
  // Any parse error or missing or non-string value yields an empty string, which is reported as a
  // missing parameter; a description of only spaces passes because it is not trimmed.
  try {
    json args = parse_json(arguments);
    if (args.is_object()) {
      auto it = args.find("description");
      if (it != args.end() && it->is_string()) return it->get<std::string>();
    }
  } catch (const std::exception&) {
  }
  return {};
}

}  // namespace

std::string run_subagent(Agent& agent, std::string_view arguments, bool is_subagent,
                         AgentOutput& output) {
  std::string description = description_of(arguments);
  if (description.empty()) return "错误: task 需要 description 参数";
  // The description is checked first, so a nested call without one reports the missing parameter.
  if (is_subagent) return "错误: 子任务不能再派生子任务(嵌套已达上限)";

  output.notice("▶ 子任务开始:" + description);
  std::vector<ChatMessage> history;
  history.push_back(
      ChatMessage::system(build_subagent_system_prompt(agent.project_dir, agent.skills, agent.weak_model)));
  history.push_back(ChatMessage::user(description));
  std::vector<TodoItem> todos;
  json tools = tool_definitions(agent, true, description);
  run_agent_loop(agent, history, todos, true, output, tools);
  output.notice("◀ 子任务完成");

  // Scans from the end for the last assistant message with text; messages without content are
  // skipped.
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (it->role == "assistant" && it->content && !it->content->empty()) return *it->content;
  }
  return "(子任务未产生文本结论)";
}

}  // namespace kiv
