// Trust for MCP servers that come with a project's kiv.toml.
//
// A server named in the project file runs a command of the repository's
// choosing, so it starts only once the user has trusted that exact entry
// (command, arguments and environment) for this project. The answers are
// kept in ~/.kiv/trusted-mcp.json; a changed entry is asked about again.
#pragma once

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "config/config.h"

namespace kiv::cli {

enum class McpTrustMode {
  ask,        // an interactive start: ask once per project and entry
  skip,       // a headless run: untrusted project servers are left out
  trust_run,  // "--yes": every server starts, for this run only
};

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

// The servers that may start: the merged table without the project file's
// servers that are not trusted. A project server whose entry equals the
// global entry of the same name counts as global.
McpServers trusted_mcp_servers(const McpServers& merged, const McpServers& global,
                               const McpServers& project, const std::filesystem::path& project_dir,
                               McpTrustMode mode, const std::filesystem::path& store,
                               std::FILE* in, std::FILE* out, std::FILE* err);

}  // namespace kiv::cli
