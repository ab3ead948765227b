// The start-up banner of the interactive shell.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "trust/rules.h"

namespace kiv::shell {

// The label the banner shows for a permission mode.
std::string_view mode_label(PermissionMode mode);

// The banner's eleven lines.
std::string banner_text(std::string_view version, std::string_view model, std::string_view mode_label,
                        bool checkpoints_on, uint64_t skill_count, uint64_t mcp_tool_count);

// Writes the banner to stdout, one write per line.
void print_banner(std::string_view version, std::string_view model, std::string_view mode_label,
                  bool checkpoints_on, uint64_t skill_count, uint64_t mcp_tool_count);

}  // namespace kiv::shell
