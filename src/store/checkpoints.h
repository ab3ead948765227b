// Git checkpoints: snapshots of the working tree stored as commits under
// "refs/kiv/ckpt/<id>", made through a private temporary index so that the
// user's index, HEAD and branches are never touched.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// Runs "git -C <dir> <args...>" with stdin from the null device and returns
// its stdout. Throws Error "无法执行 git: {}" when git cannot start and
// "git [\"arg\", ...] 失败: {stderr}" when it does not succeed.
std::string run_git(const std::filesystem::path& dir, const std::vector<std::string>& args,
                    const std::optional<std::pair<std::string, std::string>>& env = std::nullopt);

// The root of the repository that contains `dir`, or none. `meanwhile`,
// when given, runs once while git looks (loading what comes next, say), so
// that both overlap without threads.
std::optional<std::filesystem::path> git_toplevel(const std::filesystem::path& dir,
                                                  const std::function<void()>& meanwhile = nullptr);

// Whether `dir` lies in a git work tree by what is on disk: a ".git" entry
// in it or in a folder above it, whether or not git can read it. A task
// there that gets no checkpoint says so.
bool inside_git_work_tree(const std::filesystem::path& dir);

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
