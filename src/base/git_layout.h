// Which git folders belong to the work tree a project lies in, read from
// the ".git" entry, "gitdir", "commondir" and, for a submodule, the
// core.worktree entry of its configuration, without running git. Files
// are opened without blocking, regular files only and of bounded size.
//
// A git folder outside the work tree belongs to it only when it links back
// the way git's own layouts do: a linked worktree (its "gitdir" file names
// this work tree's ".git" and its common folder holds it under
// "worktrees/") or a submodule (it lies in the superproject's
// ".git/modules/" and its core.worktree names this work tree).
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace kiv {

enum class GitStanding {
  none,     // not in a repository
  own,      // the git folders belong to this work tree
  foreign,  // a ".git" file or "commondir" names a repository that does not link back
  home,     // the work tree's top is HOME or one of its parents
};

struct GitLayout {
  GitStanding standing = GitStanding::none;
  std::filesystem::path work_tree;             // top of the work tree (real path)
  std::filesystem::path git_dir;               // the repository's git folder
  std::filesystem::path common_dir;            // its common folder
  std::vector<std::filesystem::path> folders;  // git folders granted to this work tree (own only)
};

// The layout of the repository git finds from `project_root`: at each
// folder upwards a ".git" folder git takes for a git folder, or a ".git"
// file (which ends the search as it does for git).
GitLayout find_git_layout(const std::filesystem::path& project_root);

// Whether `s` is a whole object id as git writes it: 40 or 64 lower-case
// hexadecimal digits.
bool is_hex_id(std::string_view s);

}  // namespace kiv
