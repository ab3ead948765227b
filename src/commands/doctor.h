// "kiv doctor": the self-check of the environment.
#pragma once

#include <filesystem>

namespace kiv {

void run_doctor(const std::filesystem::path& project_dir);

}  // namespace kiv
