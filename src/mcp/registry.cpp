/*
 * Connects each configured MCP server in turn, gathering the tools it lists and recording a failed
 * server by name instead of stopping the rest. Each connected server sits behind its own mutex, so
 * calls to one server are serialized while different servers stay independent. Tools are named by
 * server and tool, and sorted by that name once all servers are in. A tool call's reply is
 * flattened into the text of its content items, or into compact JSON when there are none. The
 * registry ends its servers when it is move-assigned over and when it is destroyed.
 */
#include "mcp/registry.h"

#include <algorithm>

#include "base/error.h"
#include "base/json.h"

namespace kiv {

// Server "fs" with tool "read" gives "mcp__fs__read"; sorting uses this name.
std::string McpTool::full_name() const { return "mcp__" + server + "__" + name; }

const json& McpTool::schema() const {
  // A tool with no schema pointer gets a reference to one static null value.
  static const json none;
  return input_schema ? *input_schema : none;
}

McpRegistry& McpRegistry::operator=(McpRegistry&& other) noexcept {
  // Without this check, self-assignment would end the servers it is about to keep.
  if (this != &other) {
    end_servers();
    servers = std::move(other.servers);
    tools = std::move(other.tools);
  }
  return *this;
}

McpRegistry::~McpRegistry() { end_servers(); }

// Every server is told to end first and then each is waited for, so they end side by side rather
// than one after another.
void McpRegistry::end_servers() {
  for (McpRegistryEntry& e : servers)
    if (e.server) e.server->server.begin_end();
  for (McpRegistryEntry& e : servers)
    if (e.server) e.server->server.finish_end();
  servers.clear();
}

McpConnectResult connect_mcp_servers(const McpServers& servers, const McpLimits& limits) {
  McpConnectResult out;
  for (const auto& [name, config] : servers) {
    // Tools and the entry are added only after the connection and its tools list succeed; one
    // server's failure becomes "name: text".
    try {
      McpConnection conn = connect_mcp_server(name, config, limits);
      std::vector<McpTool> tools = parse_tools_list(name, *conn.tools_list);
      out.registry.tools.insert(out.registry.tools.end(), std::make_move_iterator(tools.begin()),
                                std::make_move_iterator(tools.end()));
      out.registry.servers.push_back(
          McpRegistryEntry{name, std::make_unique<LockedMcpServer>(std::move(conn.server))});
    } catch (const Error& e) {
      out.failures.push_back(name + ": " + e.full_text());
    } catch (const std::exception& e) {
      out.failures.push_back(name + ": " + e.what());
    }
  }
  // Sorting happens once, after all servers, so the order does not follow the order in which they
  // connected.
  sort_mcp_tools(out.registry.tools);
  return out;
}

std::vector<McpTool> parse_tools_list(const std::string& server, const json& result) {
  std::vector<McpTool> tools;
  // A reply that is not an object or has no "tools" array gives no tools, not an error.
  if (!result.is_object()) return tools;
  auto it = result.find("tools");
  if (it == result.end() || !it->is_array()) return tools;
  for (const json& element : *it) {
    if (auto tool = parse_tool(server, element)) tools.push_back(std::move(*tool));
  }
  return tools;
}

std::optional<McpTool> parse_tool(const std::string& server, const json& element) {
  if (!element.is_object()) return std::nullopt;
  auto name = element.find("name");
  if (name == element.end() || !name->is_string()) return std::nullopt;
  McpTool tool;
  tool.server = server;
  tool.name = name->get<std::string>();
  if (auto d = element.find("description"); d != element.end() && d->is_string())
    tool.description = d->get<std::string>();
  // A present inputSchema is kept as given, whatever its type; a missing one becomes
  // {"type":"object"}.
  if (auto s = element.find("inputSchema"); s != element.end())
    tool.input_schema = std::make_shared<const json>(*s);
  else
    tool.input_schema = std::make_shared<const json>(json{{"type", "object"}});
  return tool;
}

void sort_mcp_tools(std::vector<McpTool>& tools) {
  // std::string compares as unsigned bytes, a prefix first.
  std::stable_sort(tools.begin(), tools.end(), [](const McpTool& a, const McpTool& b) {
    // Being stable, the sort keeps tools with equal full names in their listed order.
    return a.full_name() < b.full_name();
  });
}

std::string mcp_call_tool(const McpRegistry& registry, const std::string& server,
                          const std::string& tool, const json& arguments) {
  auto entry = std::find_if(registry.servers.begin(), registry.servers.end(),
                            [&](const McpRegistryEntry& e) { return e.name == server; });
  if (entry == registry.servers.end()) throw Error("未找到 MCP server「" + server + "」");
  LockedMcpServer& locked = *entry->server;
  // The lock is held for the whole exchange, because a server serves one request at a time.
  std::lock_guard<std::mutex> guard(locked.mutex);
  json params = json::object();
  params["arguments"] = arguments;
  params["name"] = tool;
  json result = mcp_request(locked.server, "tools/call", params);
  return parse_tools_call_result(result);
}

std::string parse_tools_call_result(const json& result) {
  std::vector<std::string> texts;
  if (result.is_object()) {
    auto content = result.find("content");
    if (content != result.end() && content->is_array()) {
      for (const json& element : *content) {
        if (auto text = content_item_text(element)) texts.push_back(std::move(*text));
      }
    }
  }
  // Without text items, for instance a non-object result, the whole result goes back as compact
  // JSON and "isError" is not checked.
  if (texts.empty()) return dump_compact(result);
  std::string joined;
  for (size_t i = 0; i < texts.size(); ++i) {
    // Texts "a" and "b" join as "a\nb".
    if (i) joined += '\n';
    joined += texts[i];
  }
  auto is_error = result.find("isError");
  if (is_error != result.end() && is_error->is_boolean() && is_error->get<bool>())
    return "[工具报告错误] " + joined;
  return joined;
}

std::optional<std::string> content_item_text(const json& element) {
  // Items without a string "text" give no text, whatever their other fields.
  if (!element.is_object()) return std::nullopt;
  auto text = element.find("text");
  if (text == element.end() || !text->is_string()) return std::nullopt;
  return text->get<std::string>();
}

}  // namespace kiv
