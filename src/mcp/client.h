// One connection to an MCP server: a child process spoken to in JSON-RPC 2.0
// over its standard streams, one JSON text per line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_fwd.h"
#include "base/process.h"
#include "config/config.h"
#include "mcp/server_process.h"

namespace kiv {

// The limit put around the whole "initialize" request of a connection.
inline constexpr std::chrono::milliseconds mcp_initialize_timeout{20'000};
// The limit put around each single line read (and each request write).
inline constexpr std::chrono::milliseconds mcp_response_timeout{60'000};

// The longest line a server may write, line feed excluded: a message past
// it fails the request, and the rest of that line is dropped unread. A tool
// result that large could not go back to the model anyway.
inline constexpr size_t kMaxMcpLineBytes = size_t{16} << 20;

struct McpLimits {
  std::chrono::milliseconds initialize = mcp_initialize_timeout;
  std::chrono::milliseconds response = mcp_response_timeout;
  size_t max_line = kMaxMcpLineBytes;  // a whole number of MiB
};

inline constexpr const char* kMcpProtocolVersion = "2025-06-18";
inline constexpr const char* kMcpClientName = "kiv";
inline constexpr const char* kMcpClientVersion = "0.4.1";

// A connected server. Serves one request at a time: `mcp_request` needs
// exclusive use of it for the whole exchange. Dropping the object ends the
// server and its process group (see McpProcess) and waits for that.
class McpServer {
 public:
  McpServer(std::string name, McpProcess process, McpLimits limits);
  McpServer(McpServer&&) = default;
  McpServer& operator=(McpServer&&) = default;

  const std::string& name() const { return name_; }
  pid_t pid() const { return process_.pid(); }
  pid_t group() const { return process_.group(); }
  // Ending in two steps, so that several servers end side by side.
  void begin_end() { process_.begin_end(); }
  void finish_end() { process_.finish_end(); }

 private:
  friend class McpTransport;

  std::string name_;
  McpProcess process_;
  McpLimits limits_;
  int64_t counter_ = 0;
  std::string pending_;  // bytes read from stdout beyond the last full line
  bool skip_line_ = false;  // the rest of an over-long line is still to come
};

struct McpConnection {
  McpServer server;
  std::shared_ptr<const json> tools_list;  // the result of "tools/list", never empty
};

// Starts the configured program, performs the handshake ("initialize",
// "notifications/initialized") and asks for its tools ("tools/list").
// Throws Error with the failure and its causes.
McpConnection connect_mcp_server(const std::string& name, const McpServerConfig& config,
                                 const McpLimits& limits = {});

// Sends one request and waits for the reply that carries its number; returns
// the reply's "result" (null when it has none). Throws Error.
json mcp_request(McpServer& server, std::string_view method, const json& params);

}  // namespace kiv
