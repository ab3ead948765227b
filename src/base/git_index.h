// What a git repository's index lists, read without running git.
#pragma once

#include <filesystem>
#include <string_view>

namespace kiv {

// Whether the index of the git repository whose work tree holds `folder`
// may list a file named `leaf` (anywhere in it). False only when it surely
// does not: `folder` is in no repository, the repository has no index, or
// the index was read whole and names no such file. Whenever that cannot be
// told (git folders or the index unreadable, not regular files or too large,
// an index form not read here) the answer is true. Never waits on a FIFO or
// device and never fails.
bool git_index_may_list(const std::filesystem::path& folder, std::string_view leaf);

}  // namespace kiv
