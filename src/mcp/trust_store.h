// The trust store of MCP servers that come with a project's kiv.toml: the
// fingerprints of the entries (command, arguments and environment) the user
// trusted, per project, kept in ~/.kiv/trusted-mcp.json. A changed entry has
// a new fingerprint and is asked about again (cli/mcp_trust_prompt.h).
#pragma once

#include <filesystem>
#include <set>
#include <string>

#include "config/config.h"

namespace kiv {

// "~/.kiv/trusted-mcp.json".
std::filesystem::path mcp_trust_path();

// The hash of a server entry: BLAKE3 over its command, arguments and
// environment.
std::string mcp_server_fingerprint(const McpServerConfig& server);

// The fingerprints trusted for a project (empty when the file is missing or
// unreadable).
std::set<std::string> load_trusted_mcp(const std::filesystem::path& store,
                                       const std::string& project);

// Adds one fingerprint for a project; best effort.
void save_trusted_mcp(const std::filesystem::path& store, const std::string& project,
                      const std::string& fingerprint);

}  // namespace kiv
