#include "commands/mcp_cmd.h"

#include "commands/not_built.h"

namespace kiv {

void cmd_mcp(const McpAction&, const std::filesystem::path&) { not_built(); }

}  // namespace kiv
