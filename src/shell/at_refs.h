// At-sign references in a typed task: "@path" words whose files and
// directories are attached to the task text in tagged blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace kiv::shell {

// References attached per line, files and directories together.
inline constexpr size_t kMaxAtReferences = 20;
// Largest file that is attached.
inline constexpr uint64_t kMaxAtFileBytes = 204800;
// Bytes of file text attached per line.
inline constexpr uint64_t kAtContentBudget = 524288;
// Names listed per directory.
inline constexpr size_t kMaxAtDirEntries = 200;

// The line with the blocks of every attached reference appended (the line
// unchanged when nothing was attached); one note per attached or skipped
// reference goes to `notes`. Only regular files and directories are read;
// files are opened without blocking, so a FIFO or a device cannot hang the
// shell. Never fails.
std::string expand_at_references(std::string_view line, const std::filesystem::path& project_dir,
                                 std::FILE* notes = stdout);

}  // namespace kiv::shell
