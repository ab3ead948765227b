// The checkpoint's git steps: the working tree written as a tree and a
// commit through a private temporary index, stored under a ref of its own,
// and written back. The user's index, HEAD and branches are never touched.
// Every step is one of kiv's own git children (git/runner.h), all of one
// chain prepared and contained together.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

// Draws a fresh id, for a temporary index's name or a ref's.
using DrawId = std::function<std::string()>;

// The tree id of the working tree as a snapshot made now would record it
// (untracked files included, ignored ones not); none when a git step fails.
std::optional<std::string> snapshot_tree_id(const std::filesystem::path& repo, const DrawId& draw_id);

// Snapshots every file of the working tree that git does not ignore as a
// commit with `message` (its parent HEAD's commit where there is one) and
// creates the ref `ref_prefix` + a drawn id for it, only where no ref of
// that name exists; returns that id. Throws Error when a step fails; a
// failure leaves no ref behind.
std::string commit_snapshot(const std::filesystem::path& repo, std::string_view message, std::string_view ref_prefix,
                            const DrawId& draw_id);

// Writes the files of the commit `ref` back into the working tree; files it
// does not hold stay. Throws Error.
void restore_worktree(const std::filesystem::path& repo, const std::string& ref);

}  // namespace kiv
