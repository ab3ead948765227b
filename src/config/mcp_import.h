// Reading the servers of a standard MCP JSON configuration file (the
// "mcpServers" or "servers" object of other MCP clients).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv {

// One stdio server ready for add_mcp_server.
struct ImportedServer {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // sorted by name
  bool operator==(const ImportedServer&) const = default;
};

struct SkippedServer {
  std::string name;
  std::string reason;
  bool operator==(const SkippedServer&) const = default;
};

struct McpImport {
  std::vector<ImportedServer> imported;  // ascending by name
  std::vector<SkippedServer> skipped;    // ascending by name
};

inline constexpr const char* kSkipNotStdio = "非 stdio 型(sse/http),砚码目前只支持 stdio";
inline constexpr const char* kSkipNoCommand = "缺 command 字段或为空";

// Reads no file and writes nothing. Throws Error when the text is not usable
// MCP JSON.
McpImport import_mcp_servers_json(std::string_view text);

}  // namespace kiv
