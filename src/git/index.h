// What a git repository's index lists, read without running git.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/git_layout.h"

namespace kiv {

// Whether the index of the git repository whose work tree holds `folder`
// may list a file named `leaf` (anywhere in it). False only when it surely
// does not: `folder` is in no repository, the repository has no index, or
// the index was read whole and names no such file. Whenever that cannot be
// told (git folders or the index unreadable, not regular files or too large,
// an index form not read here) the answer is true. Never waits on a FIFO or
// device and never fails.
bool git_index_may_list(const std::filesystem::path& folder, std::string_view leaf);

// Where a copy of the repository's index that git has refreshed is kept
// (see seed_index): the user's index it stands for, by its content.
struct RefreshedIndexSlot {
  std::filesystem::path file;
  std::string stands_for;
};

// Starts the temporary index `index` as a copy of the index of the work
// tree laid out as `layout` (in its git folder: a linked worktree's and a
// submodule's own), with its modification time kept so that git judges
// recently changed entries as it would in the original: git then re-reads
// only the files whose stat data changed instead of hashing the whole
// tree. The original is only read. When there is no index there (a fresh
// repository), or the copy would let git skip files it must look at,
// nothing is made. Answers whether the copy was made; then `temp_named`
// holds the tracked files whose names look like kiv's temporaries.
//
// An index written in the same second as files it lists (a fresh clone, a
// checkout) leaves git unable to trust their stat data: it hashes them
// whole, on every snapshot, until the user's own git writes the index
// again, which kiv never does. Where that is so and `refresh` is given:
// when a copy git refreshed for this very index is kept, the temporary
// index starts from that copy instead (its entries git has read whole and
// its time git's own, so that git trusts them by its own rules); else
// `refresh` receives the slot where the caller may keep one
// (keep_refreshed_index) once git has refreshed the temporary index.
bool seed_index(const GitLayout& layout, const std::filesystem::path& index, std::vector<std::string>& temp_named,
                std::optional<RefreshedIndexSlot>* refresh = nullptr);

// Keeps the temporary index `index`, which git has just refreshed and
// written (update-index --refresh) and no other step has changed, in
// `slot`, for later snapshots of the same index: in kiv's folder, readable
// by the user alone, a bounded number of them. Never fails: a copy that
// cannot be kept is not.
void keep_refreshed_index(const std::filesystem::path& index, const RefreshedIndexSlot& slot);

// The paths of the gitlinks (submodules, mode 160000) that the index file
// `index` of the work tree laid out as `layout` lists, in its order. False
// when the index cannot be read whole here (a form this reader does not
// take, another object format): then git must be asked.
bool index_gitlinks(const GitLayout& layout, const std::filesystem::path& index, std::vector<std::string>& gitlinks);

}  // namespace kiv
