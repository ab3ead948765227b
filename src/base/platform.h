// Facts about the running program that each operating system reports its own
// way.
#pragma once

#include <filesystem>
#include <optional>

namespace kiv {

// The path of the running executable, or none when the system cannot name it.
std::optional<std::filesystem::path> executable_path();

}  // namespace kiv
