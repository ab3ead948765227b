// "kiv mcp add|remove|import" and the pieces the shell's /mcp shares.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/actions.h"
#include "config/mcp_import.h"
#include "store/audit_log.h"
#include "trust/rules.h"

namespace kiv {

// Returns the exit status: 2 on a malformed --env pair or import file.
int cmd_mcp(const actions::McpAction& action, const std::filesystem::path& project_dir);

// "KEY=VAL" texts split at their first "=" with the key trimmed; throws
// Error naming the first bad text (its value is never part of the message).
std::vector<std::pair<std::string, std::string>> parse_env_pairs(const std::vector<std::string>& texts);

// Rates adding the server; deny is recorded and refused, otherwise the
// user is asked (`in`, `out`, `err` as ask_approval takes them).
bool confirm_mcp_add(std::string_view name, const RuleSet& rules, AuditLog& audit, bool headless,
                     std::FILE* in, std::FILE* out, std::FILE* err);

// Shows the outcome of an import, confirms and writes each kept server;
// returns how many were written.
size_t import_mcp_json(const McpImport& found, const RuleSet& rules, AuditLog& audit, bool headless,
                       std::FILE* in, std::FILE* out, std::FILE* err);

}  // namespace kiv
