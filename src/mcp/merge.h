// The MCP servers of a run: the global table merged with the project's.
#pragma once

#include <filesystem>

#include "config/config.h"

namespace kiv {

// The global servers, then the project's, each replacing a global server of
// the same name whole.
McpServers merge_mcp_servers(const McpServers& global, const McpServers& project);

// The same for the global servers of `config` and the project file of
// `project_dir` (read here; an unreadable or broken file adds none).
McpServers merge_mcp_servers(const Config& config, const std::filesystem::path& project_dir);

}  // namespace kiv
