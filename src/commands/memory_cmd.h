// "kiv memory": show, add to and edit the project memory file.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>

#include "commands/actions.h"

namespace kiv {

// An absent action shows the file.
void cmd_memory(const std::optional<actions::MemoryAction>& action, const std::filesystem::path& project_dir);

// Prints the memory file, or a hint when it does not exist.
void show_project_memory(const std::filesystem::path& memory_path, std::FILE* out);

// Appends `text` as a new list line; true when the file was created from its
// template first. Throws Error on an I/O failure.
bool append_memory_entry(const std::filesystem::path& memory_path, std::string_view text);

// Opens the memory file in the user's editor (writing the template first
// when the file is missing). True when an editor ran and ended; false when
// none is set (the path is printed) or it could not start (an error line).
bool edit_project_memory(const std::filesystem::path& memory_path, std::FILE* out, std::FILE* err);

}  // namespace kiv
