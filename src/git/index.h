// What a git repository's index lists, read without running git.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

// Whether the index of the git repository whose work tree holds `folder`
// may list a file named `leaf` (anywhere in it). False only when it surely
// does not: `folder` is in no repository, the repository has no index, or
// the index was read whole and names no such file. Whenever that cannot be
// told (git folders or the index unreadable, not regular files or too large,
// an index form not read here) the answer is true. Never waits on a FIFO or
// device and never fails.
bool git_index_may_list(const std::filesystem::path& folder, std::string_view leaf);

// Starts the temporary index `index` as a copy of the repository's own
// index (at the top of `root`), with its modification time kept so that git
// judges recently changed entries as it would in the original: git then
// re-reads only the files whose stat data changed instead of hashing the
// whole tree. The original is only read. When there is no plain
// ".git/index" (a linked worktree, a fresh repository), or the copy would
// let git skip files it must look at, nothing is made. Answers whether the
// copy was made; then `temp_named` holds the tracked files whose names look
// like kiv's temporaries.
bool seed_index(const std::filesystem::path& root, const std::filesystem::path& index,
                std::vector<std::string>& temp_named);

}  // namespace kiv
