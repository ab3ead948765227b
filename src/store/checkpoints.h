// Git checkpoints: snapshots of the working tree stored as commits under
// "refs/kiv/ckpt/<id>", made through a private temporary index so that the
// user's index, HEAD and branches are never touched.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

inline constexpr std::string_view kCheckpointRefPrefix = "refs/kiv/ckpt/";

// One listed checkpoint.
struct CheckpointEntry {
  std::string id;       // the ref name without "refs/kiv/ckpt/"
  std::string when;     // git's relative creation date ("5 minutes ago")
  std::string subject;  // the label; empty when the subject lacks the prefix
  bool operator==(const CheckpointEntry&) const = default;
};

// Snapshots every file of the working tree that git does not ignore as a
// commit "kiv checkpoint: <label>" and returns the new id; none without a
// root or when a git step fails (nothing is reported).
std::optional<std::string> create_checkpoint(const std::optional<std::filesystem::path>& repo,
                                             std::string_view label);

// The tree id of the working tree as a checkpoint made now would record it
// (untracked files included, ignored ones not), written through a temporary
// index so that the user's index is untouched; none without a root or when
// a git step fails.
std::optional<std::string> working_tree_snapshot(const std::optional<std::filesystem::path>& repo);

// Writes the checkpoint's files back into the working tree; files in the
// index that the checkpoint lacks are removed, untracked ones stay. Throws
// Error.
void restore_checkpoint(const std::optional<std::filesystem::path>& repo, std::string_view id);

// The checkpoints, newest first; empty without a root or when git fails.
std::vector<CheckpointEntry> list_checkpoints(const std::optional<std::filesystem::path>& repo);

// "refs/kiv/ckpt/<id>" of the newest checkpoint, or none.
std::optional<std::string> latest_checkpoint_ref(const std::optional<std::filesystem::path>& repo);

// One line of the list output: id, tab, relative date, tab, subject.
CheckpointEntry parse_checkpoint_line(std::string_view line);

// Draws the next checkpoint id: milliseconds since the epoch (at least 13
// digits), "-", and the process-wide counter (at least 3 digits).
std::string next_checkpoint_id();

}  // namespace kiv
