// Adding and removing MCP server entries of the global configuration file.
// Only the text of the one entry is changed: every other byte of the file
// (comments, blank lines, key order, layout) stays as the user wrote it.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kiv {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// Adds or replaces the table [mcp.servers.<name>] of the global file,
// creating the file, its folder and the [mcp]/[mcp.servers] tables when
// needed. Throws Error; every failure leaves the file as it was.
void add_mcp_server(const std::string& name, const std::string& command,
                    const std::vector<std::string>& args, const EnvPairs& env);

// Removes the entry; false when the file cannot be read or holds no such
// entry (nothing is written then). Throws Error for a broken file.
bool remove_mcp_server(const std::string& name);

// The same on an explicit file.
void add_mcp_server_at(const std::filesystem::path& path, const std::string& name,
                       const std::string& command, const std::vector<std::string>& args,
                       const EnvPairs& env);
bool remove_mcp_server_at(const std::filesystem::path& path, const std::string& name);

}  // namespace kiv
