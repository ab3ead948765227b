// "kiv memory": show, add to and edit the project memory file.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>

#include "commands/actions.h"

namespace kiv {

// An absent action shows the file. Returns the exit status: 2 when `add`
// is given no text.
int cmd_memory(const std::optional<actions::MemoryAction>& action, const std::filesystem::path& project_dir);

// Prints the memory file, or a hint when it does not exist.
void show_project_memory(const std::filesystem::path& memory_path, std::FILE* out);

// Appends `text` as a new list line ("- " and its words joined by single
// spaces); true when the file was created from its template first. A
// symbolic link at the path is followed only when its real target lies
// inside the project (the path's folder); any other link is refused. Throws
// Error on a refused link or an I/O failure.
bool append_memory_entry(const std::filesystem::path& memory_path, std::string_view text);

// Opens the memory file in the user's editor (VISUAL, else EDITOR, split
// into words; no shell), writing the template first when nothing is at the
// path. True when an editor ran and ended, whatever its status; false when
// none is set (the path is printed on `out`) or it could not start (a line
// on `err`).
bool edit_project_memory(const std::filesystem::path& memory_path, std::FILE* out, std::FILE* err);

}  // namespace kiv
