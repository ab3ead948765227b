// The page of connected MCP tools ("kiv mcp", "kiv mcp list").
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "mcp/registry.h"

namespace kiv {

// The page's text for tools in the order given.
std::string mcp_tools_page(const std::vector<McpTool>& tools);

// Writes the page to `out`.
void print_mcp_tools(const std::vector<McpTool>& tools, std::FILE* out = stdout);

}  // namespace kiv
