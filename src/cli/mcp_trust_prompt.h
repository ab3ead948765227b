// Trust for MCP servers that come with a project's kiv.toml.
//
// A server named in the project file runs a command of the repository's
// choosing, so it starts only once the user has trusted that exact entry
// (command, arguments and environment) for this project. The answers are
// kept in the trust store (mcp/trust_store.h).
#pragma once

#include <cstdio>
#include <filesystem>

#include "config/config.h"

namespace kiv::cli {

enum class McpTrustMode {
  ask,        // an interactive start: ask once per project and entry
  skip,       // a headless run: untrusted project servers are left out
  trust_run,  // "--yes": every server starts, for this run only
};

// The servers that may start: the merged table without the project file's
// servers that are not trusted. A project server whose entry equals the
// global entry of the same name counts as global.
McpServers trusted_mcp_servers(const McpServers& merged, const McpServers& global,
                               const McpServers& project, const std::filesystem::path& project_dir,
                               McpTrustMode mode, const std::filesystem::path& store,
                               std::FILE* in, std::FILE* out, std::FILE* err);

}  // namespace kiv::cli
