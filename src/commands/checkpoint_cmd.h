// Checkpoints, undo and diff.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "commands/actions.h"

namespace kiv {

void cmd_checkpoint(const CheckpointAction& action, const std::filesystem::path& project_dir);
void cmd_undo(bool yes, const std::filesystem::path& project_dir);
void cmd_diff(const std::optional<std::string>& reference, const std::filesystem::path& project_dir);

}  // namespace kiv
