// The page of connected MCP tools ("kiv mcp", "kiv mcp list").
#pragma once

#include <string>
#include <vector>

#include "mcp/registry.h"

namespace kiv {

// The page's text for tools in the order given.
std::string mcp_tools_page(const std::vector<McpTool>& tools);

// Writes the page to stdout.
void print_mcp_tools(const std::vector<McpTool>& tools);

}  // namespace kiv
