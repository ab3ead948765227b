// Checkpoints, undo and diff.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/actions.h"

namespace kiv {

// Both return the exit status: 1 outside a git repository.
int cmd_checkpoint(const actions::CheckpointAction& action, const std::filesystem::path& project_dir);
int cmd_undo(bool yes, const std::filesystem::path& project_dir);
void cmd_diff(const std::optional<std::string>& reference, const std::filesystem::path& project_dir);

// Why kiv's own git does nothing for the project in `project_dir` whose
// repository root the lookup gave as `root`: the repository found (or the
// ".git" git could not read) is not this project's; empty when it may act
// or there is no repository at all.
std::string repository_refusal(const std::optional<std::filesystem::path>& root,
                               const std::filesystem::path& project_dir);

// Whether HEAD of the repository at `root` names a commit (false in a
// repository without commits, and when git cannot tell).
bool repository_has_commit(const std::filesystem::path& root);

// The repository's checkpoints, newest first, or the note that there are
// none (also without a repository).
void print_checkpoint_list(const std::optional<std::filesystem::path>& repo_root, std::FILE* out);

// `git diff --stat` of `dir` (in the repository whose top is `repo_root`)
// against `reference` under the heading naming `label`, then the full diff
// on the terminal; a failure line goes to `err`. With `to_tree`,
// `reference` is compared with that tree instead of the working tree;
// `dirty_submodules` are named after the summary. Coloured and made
// visible only on a terminal: into a file or a pipe git's bytes go as
// they are.
void print_diff_stat(const std::filesystem::path& dir, const std::optional<std::filesystem::path>& repo_root,
                     std::string_view reference, std::string_view label, std::FILE* out, std::FILE* err,
                     const std::optional<std::string>& to_tree = std::nullopt,
                     const std::vector<std::string>& dirty_submodules = {});

// The same with the working tree taken as a checkpoint made now would
// record it, so that files created since `ref` and not ignored show as added
// (the working tree as it is when no snapshot can be made).
void print_working_tree_diff(const std::filesystem::path& dir, const std::optional<std::filesystem::path>& repo_root,
                             std::string_view ref, std::string_view label, std::FILE* out, std::FILE* err);

}  // namespace kiv
