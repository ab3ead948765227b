// The connected MCP servers and their tool catalogue.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json_fwd.h"
#include "config/config.h"
#include "mcp/client.h"

namespace kiv {

// One tool offered by a connected server.
struct McpTool {
  std::string server;
  std::string name;
  std::string description;  // empty when the server gave none
  // {"type":"object"} when the server gave none; shared by the copies, never
  // changed once read.
  std::shared_ptr<const json> input_schema;

  // "mcp__{server}__{name}": the name the model sees and calls.
  std::string full_name() const;
  // The input schema, null when there is none.
  const json& schema() const;
};

// A connected server behind its own lock; the lock is held for one request
// and its reply so that two requests never interleave on one server.
struct LockedMcpServer {
  explicit LockedMcpServer(McpServer s) : server(std::move(s)) {}
  std::mutex mutex;
  McpServer server;
};

struct McpRegistryEntry {
  std::string name;
  std::unique_ptr<LockedMcpServer> server;
};

// Built once at start and never changed afterwards. Dropping it ends every
// server, all of them side by side, and waits for that.
struct McpRegistry {
  std::vector<McpRegistryEntry> servers;  // in the order they connected
  std::vector<McpTool> tools;             // in catalogue order

  McpRegistry() = default;
  McpRegistry(McpRegistry&&) = default;
  McpRegistry& operator=(McpRegistry&& other) noexcept;
  ~McpRegistry();
  // Ends every server now; the registry is empty afterwards.
  void end_servers();
};

struct McpConnectResult {
  McpRegistry registry;
  std::vector<std::string> failures;  // "{name}: {error with its causes}"
};

// Connects every server in turn; a server that fails costs one failure text.
McpConnectResult connect_mcp_servers(const McpServers& servers, const McpLimits& limits = {});

std::vector<McpTool> parse_tools_list(const std::string& server, const json& result);
std::optional<McpTool> parse_tool(const std::string& server, const json& element);
// Stable sort by full name, byte for byte.
void sort_mcp_tools(std::vector<McpTool>& tools);

// Sends "tools/call" to the named server while holding its lock and returns
// the text for the model. Throws Error.
std::string mcp_call_tool(const McpRegistry& registry, const std::string& server,
                          const std::string& tool, const json& arguments);

std::string parse_tools_call_result(const json& result);
std::optional<std::string> content_item_text(const json& element);

}  // namespace kiv
