#include "commands/skill_cmd.h"

#include "commands/not_built.h"

namespace kiv {

void cmd_skill(const std::optional<actions::SkillAction>&, const std::filesystem::path&) { not_built(); }

}  // namespace kiv
