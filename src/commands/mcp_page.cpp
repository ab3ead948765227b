/*
 * Builds the page that lists connected MCP tools, one line per tool as "mcp__" plus server, "__",
 * tool name, a dash and the first line of its description, with a setup hint when the list is
 * empty; print_mcp_tools writes that page to a stream unchanged.
 */
#include "commands/mcp_page.h"

#include <cstdio>
#include <string_view>

#include "base/escape.h"

namespace kiv {

namespace {

std::string_view first_line(std::string_view text) {
  // With no "\n" the whole description is the line; a "\r" left by a "\r\n" line end is dropped so
  // it is not shown escaped.
  size_t end = text.find('\n');
  if (end == std::string_view::npos) return text;
  std::string_view line = text.substr(0, end);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

std::string mcp_tools_page(const std::vector<McpTool>& tools) {
  if (tools.empty()) {
    return "(未连接任何 MCP 工具;在 ~/.kiv/config.toml 或 kiv.toml 配置 [mcp.servers.<名>])\n";
  }
  std::string out = "已连接 " + std::to_string(tools.size()) + " 个 MCP 工具:\n";
  for (const McpTool& tool : tools) {
    // Names and descriptions come from the server: shown, never obeyed.
    out += "  mcp__" + escape_control_chars(tool.server) + "__" + escape_control_chars(tool.name) + " — " +
           escape_control_chars(first_line(tool.description)) + "\n";
  }
  return out;
}

void print_mcp_tools(const std::vector<McpTool>& tools, std::FILE* out) {
  std::string page = mcp_tools_page(tools);
  std::fwrite(page.data(), 1, page.size(), out);
}

}  // namespace kiv
