// The configuration and permission pages. Secrets are masked with
// mask_secret (base/escape.h).
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/escape.h"
#include "config/config.h"
#include "trust/rules.h"

namespace kiv {

// A URL with the password of its user part shown as "***".
std::string mask_url_password(std::string_view url);

// The label of a permission mode, as the permission page and the shell's
// mode command show it.
std::string_view permission_mode_label(PermissionMode mode);

void cmd_config();
void cmd_permissions(const std::filesystem::path& project_dir);

// The read-only permission page: the mode in force, the global rules, the
// project's rules (read afresh), the dangerous commands and the decision
// order.
void print_permission_rules(const Permissions& global, PermissionMode mode,
                            const std::filesystem::path& project_dir, std::FILE* out);

}  // namespace kiv
