// The tool list of an agent run: the built-in tools, the agent's own tools
// (skill, remember, task) and the MCP tools, chosen by relevance to the task
// when more are connected than the agent's cap allows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "mcp/registry.h"

namespace kiv {

struct Agent;

json skill_tool_definition();
json remember_tool_definition();
json task_tool_definition();

// The full list of one run. `query` is the task text (the sub-task's
// description for a sub-agent); an empty query chooses every MCP tool.
json tool_definitions(const Agent& agent, bool is_subagent, std::string_view query);

// Plan mode's list: read_file, grep, list_dir, and skill when there are skills.
json readonly_tool_definitions(size_t skill_count);

// The words of a query: runs of two or more ASCII letters and digits, then
// every pair of neighbouring non-ASCII letters and digits. Lower-cases first.
std::vector<std::string> query_words(std::string_view query);

// Word-overlap score of one tool against the query words.
int64_t mcp_tool_score(const McpTool& tool, const std::vector<std::string>& words);

// Positions (into `tools`) of the MCP tools to offer, in the order offered.
std::vector<size_t> choose_mcp_tools(const std::vector<McpTool>& tools, uint64_t cap,
                                     std::string_view query);

}  // namespace kiv
