// The MCP servers of a run: the global table merged with the project's.
#pragma once

#include <filesystem>

#include "config/config.h"

namespace kiv {

// The global servers of `config`, then the project file's servers of
// `project_dir`, each replacing a global server of the same name whole.
McpServers merge_mcp_servers(const Config& config, const std::filesystem::path& project_dir);

}  // namespace kiv
