#include "commands/mcp_cmd.h"

#include "commands/not_built.h"

namespace kiv {

void cmd_mcp(const actions::McpAction&, const std::filesystem::path&) { not_built(); }

std::vector<std::pair<std::string, std::string>> parse_env_pairs(const std::vector<std::string>&) {
  not_built();
}

bool confirm_mcp_add(std::string_view, const RuleSet&, AuditLog&, bool, std::FILE*, std::FILE*, std::FILE*) {
  not_built();
}

size_t import_mcp_json(const McpImport&, const RuleSet&, AuditLog&, bool, std::FILE*, std::FILE*, std::FILE*) {
  not_built();
}

}  // namespace kiv
