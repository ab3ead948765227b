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

}  // namespace kiv
