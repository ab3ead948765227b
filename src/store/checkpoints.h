// Git checkpoints: snapshots of the working tree stored as commits under
// "refs/kiv/ckpt/<id>", made through a private temporary index so that the
// user's index, HEAD and branches are never touched. Only kiv's own git
// (git/runner.h) acts, and only on the repository kiv was started in.
#pragma once

#include <cstdint>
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

// A checkpoint attempt: the new id, or why there is none (in a few words
// for the user; empty without a root); and the submodules whose work
// trees the checkpoint does not hold ("path(why)").
struct CheckpointAttempt {
  std::optional<std::string> id;
  std::string cause;
  std::vector<std::string> missed;
};

// Snapshots every file of the working tree that git does not ignore as a
// commit "kiv checkpoint: <label>" and creates its ref, under an id
// greater than every id kiv made in this work tree, and records it in
// kiv's own folder (kiv_dir()/checkpoints, per work tree); a task that
// gets none is recorded too.
CheckpointAttempt try_checkpoint(const std::optional<std::filesystem::path>& repo, std::string_view label);

// The same, giving only the new id; none without a root or when a git step
// fails (nothing is reported).
std::optional<std::string> create_checkpoint(const std::optional<std::filesystem::path>& repo,
                                             std::string_view label);

// Why kiv makes and restores no checkpoint in the repository at `repo`,
// in a few words; empty when it may (or without a root).
std::string checkpoint_refusal(const std::optional<std::filesystem::path>& repo);

// The same for the project in `project_dir` whose repository root the
// lookup gave as `repo`: without a root, why the ".git" there is not one
// kiv's own git acts on (empty outside any repository).
std::string checkpoint_refusal(const std::optional<std::filesystem::path>& repo,
                               const std::filesystem::path& project_dir);

// Why no checkpoint can be made in the repository at `repo`, in a few
// words, judged without writing anything: kiv's own git refuses it, or a
// folder a checkpoint writes (the objects, kiv's refs, the temporary
// directory) cannot be written, or git cannot run as it must; empty when
// one can be made (or without a root).
std::string checkpoint_unavailable(const std::optional<std::filesystem::path>& repo);

// The tree id of the working tree as a checkpoint made now would record it
// (untracked files included, ignored ones not), written through a temporary
// index so that the user's index is untouched; none without a root or when
// a git step fails.
std::optional<std::string> working_tree_snapshot(const std::optional<std::filesystem::path>& repo);

// The working tree as working_tree_snapshot gives it, with the submodules
// whose own work trees differ from their HEAD (git's "-dirty"); none
// without a root or when a git step fails.
struct WorkingTreeSnapshot {
  std::string tree;
  std::vector<std::string> dirty_submodules;
};
std::optional<WorkingTreeSnapshot> working_tree_snapshot_with_submodules(
    const std::optional<std::filesystem::path>& repo);

// Writes the checkpoint's files back into the working tree; files it does
// not hold stay. Throws Error: not found, refused, a git step that failed
// (the work tree may be partly restored and the restore can be repeated),
// submodules that were not written back (named).
void restore_checkpoint(const std::optional<std::filesystem::path>& repo, std::string_view id);

// The checkpoints, newest first: the 50 newest names, and every one kiv
// made in this work tree that is still there (at most 64); `more` when
// the repository holds others. Only the names are sorted in git, so what
// a repository ships costs no object read. Empty without a root, in a repository kiv's own git refuses, or
// when git fails. Newest first: ids of the form kiv draws by their time
// and counter as numbers, the others after them.
struct CheckpointListing {
  std::vector<CheckpointEntry> entries;
  bool more = false;
};
CheckpointListing list_checkpoints(const std::optional<std::filesystem::path>& repo);

// The newest checkpoint kiv itself made in this work tree that is still
// there as kiv made it (never one the repository ships), and whether the
// newest task kiv recorded here got no checkpoint.
struct LatestCheckpoint {
  std::optional<CheckpointEntry> entry;
  bool last_task_missed = false;
};
LatestCheckpoint latest_own_checkpoint(const std::optional<std::filesystem::path>& repo);

// "refs/kiv/ckpt/<id>" of latest_own_checkpoint, or none.
std::optional<std::string> latest_checkpoint_ref(const std::optional<std::filesystem::path>& repo);

// One line of the list output: id, tab, relative date, tab, subject.
CheckpointEntry parse_checkpoint_line(std::string_view line);

// Draws the next checkpoint id: milliseconds since the epoch (at least 13
// digits), "-", and the process-wide counter (at least 3 digits).
std::string next_checkpoint_id();

// The checkpoint counter's next value, and a raise of it to at least
// `value`: a child process that drew ids for this one hands its counter
// back, so that ids go on as if this process had drawn them.
std::uint64_t checkpoint_counter_value();
void raise_checkpoint_counter(std::uint64_t value);

// Draws an id as next_checkpoint_id() does that is greater than every id
// of `existing` of that form: where the clock is behind the newest of them
// (a clock set back, an id from the future in the repository), the newest
// one's time with a greater counter.
std::string next_checkpoint_id_after(const std::vector<std::string>& existing);

// Whether checkpoint id `a` is newer than `b`: ids of kiv's form by time,
// then counter, as numbers, before any other name; other names by their
// text, greater first.
bool checkpoint_newer(std::string_view a, std::string_view b);

}  // namespace kiv
