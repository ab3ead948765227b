// "kiv mcp add|remove|import".
#pragma once

#include <filesystem>

#include "commands/actions.h"

namespace kiv {

void cmd_mcp(const McpAction& action, const std::filesystem::path& project_dir);

}  // namespace kiv
