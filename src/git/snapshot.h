// The checkpoint's git steps: the working tree written as a tree and a
// commit through a private temporary index, stored under a ref of its own,
// and written back through a private index too. The user's index, HEAD and
// branches are never touched, and a step killed midway leaves no lock in
// the repository. Initialized submodules are snapshot and written back in
// their own git folders. Every step is one of kiv's own git children
// (git/runner.h), all of one chain prepared and contained together.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/runner.h"

namespace kiv {

// Draws the ids of checkpoints: `draw` a fresh one (for a temporary name),
// `draw_after` one for a new ref, greater than every id of `existing` (names
// found taken under the ref prefix) and every id the caller knows of.
struct CheckpointIds {
  std::function<std::string()> draw;
  std::function<std::string(const std::vector<std::string>& existing)> draw_after;
};

// Why a repository gets no snapshot from kiv although kiv's own git may
// read it; empty when it may get one.
std::string snapshot_refusal(const OwnRepository& repo);

// The tree id of the working tree as a snapshot made now would record it
// (untracked files included, ignored ones not); none when a git step fails
// or the repository gets no snapshot.
std::optional<std::string> snapshot_tree_id(const OwnRepository& repo, const std::function<std::string()>& draw);

// The initialized submodules and embedded clones of the tree `tree` (a
// snapshot of the working tree) whose work trees differ from their own
// HEAD, as git marks them "-dirty": tracked files changed, or files git
// does not ignore added. Their shown paths; empty when none is or a step
// fails.
std::vector<std::string> dirty_submodules(const OwnRepository& repo, const std::string& tree,
                                          const std::function<std::string()>& draw);

// A checkpoint made: its id, and the submodules whose work trees it does
// not hold ("path(why)").
struct SnapshotMade {
  std::string id;
  std::string commit;
  std::vector<std::string> missed;
};

// Snapshots every file of the working tree that git does not ignore as a
// commit with `message` (its parent HEAD's commit where there is one, kiv's
// own identity as author and committer) and creates the ref `ref_prefix` +
// a drawn id for it, only where no ref of that name exists; each
// initialized submodule gets a ref of the same name for its own snapshot.
// Throws Error when a step fails; a failure leaves no ref behind.
SnapshotMade commit_snapshot(const OwnRepository& repo, std::string_view message, std::string_view ref_prefix,
                             const CheckpointIds& ids);

// Writes the files of the checkpoint `ref_prefix` + `id` back into the
// working tree (files it does not hold stay), then those of the
// submodules' checkpoints of that name; returns the initialized
// submodules that were not written back ("path(why)"). Throws Error when a
// step fails: the work tree may then be partly written back.
std::vector<std::string> restore_snapshot(const OwnRepository& repo, std::string_view ref_prefix, const std::string& id);

}  // namespace kiv
