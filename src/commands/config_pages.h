// The configuration and permission pages.
#pragma once

#include <filesystem>

namespace kiv {

void cmd_config();
void cmd_permissions(const std::filesystem::path& project_dir);

}  // namespace kiv
