// "kiv init": the project's memory file and project file from templates.
#pragma once

#include <filesystem>

namespace kiv {

void init_project(const std::filesystem::path& project_dir);

}  // namespace kiv
