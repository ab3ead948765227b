// "kiv skill": list and install skills.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "commands/actions.h"

namespace kiv {

// An absent action lists the skills.
void cmd_skill(const std::optional<actions::SkillAction>& action, const std::filesystem::path& project_dir);

// Copies the tree under `source` into the existing, empty directory `dest`
// without following symbolic links: regular files (contents and permission
// bits) and directories. Anything else (a link, device, FIFO or socket) is
// left out and its path relative to `source` appended to `skipped`. Throws
// Error at the first failure; what was copied before it stays.
void copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& dest,
                        std::vector<std::string>& skipped);

}  // namespace kiv
