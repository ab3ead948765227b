// Reading the servers of a standard MCP JSON configuration file (the
// "mcpServers" or "servers" object of other MCP clients).
#pragma once

#include <cstddef>
#include <filesystem>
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

// Largest MCP JSON file read for an import.
inline constexpr size_t kMaxMcpImportBytes = size_t{4} << 20;

// The text of an MCP JSON file to import: a regular file of at most
// kMaxMcpImportBytes, read without waiting on a FIFO. Throws Error
// ("不是普通文件", "文件过大(超过 4 MiB)" or the system's error).
std::string read_mcp_import_file(const std::filesystem::path& path);

}  // namespace kiv
