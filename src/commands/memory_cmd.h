// "kiv memory": show, add to and edit the project memory file.
#pragma once

#include <filesystem>
#include <optional>

#include "commands/actions.h"

namespace kiv {

// An absent action shows the file.
void cmd_memory(const std::optional<MemoryAction>& action, const std::filesystem::path& project_dir);

}  // namespace kiv
