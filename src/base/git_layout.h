// Which git folders belong to the work tree a project lies in, read from
// the ".git" entry, "gitdir", "commondir" and, for a submodule, the
// core.worktree entry of its configuration, without running git. Files
// are opened without blocking, regular files only and of bounded size.
//
// A git folder outside the work tree belongs to it only when it links back
// the way git's own layouts do: a linked worktree (its "gitdir" file names
// this work tree's ".git" and its common folder holds it under
// "worktrees/") or a submodule (it lies in the superproject's
// ".git/modules/" and its core.worktree names this work tree). Even then
// it does not when the work tree git takes from core.worktree (read as git
// reads it, the per-worktree file too) is another folder, or when one of
// the git folders' own entries (objects, refs, the index …) is a link
// leading out of them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

enum class GitStanding {
  none,     // not in a repository
  own,      // the git folders belong to this work tree
  foreign,  // the git folders are another repository's, or git works on another work tree
  home,     // the work tree's top is HOME or one of its parents
};

struct GitLayout {
  GitStanding standing = GitStanding::none;
  std::filesystem::path work_tree;             // top of the work tree (real path)
  std::filesystem::path git_dir;               // the repository's git folder
  std::filesystem::path common_dir;            // its common folder
  std::vector<std::filesystem::path> folders;  // git folders granted to this work tree (own only)
  // For foreign: what made it so, in a few words (".git file",
  // "commondir", "core.worktree", "link: objects").
  std::string why;
  // Set (with the standing foreign) when one of the files git reads as it
  // starts in this repository (the ".git" entry, "commondir", "HEAD",
  // "config", "config.worktree", a linked worktree's "gitdir") is there but
  // is no regular file of bounded size, or could not be opened for want of
  // descriptors or memory: the cause for the user, naming the file (see
  // read_git_file). git is never started on such a repository: it would
  // wait on a FIFO or read a device without end.
  std::string refusal;
};

// One of a repository's own files as git's start reads it, links followed
// as git follows them, opened without blocking.
struct GitFileText {
  std::optional<std::string> text;  // the whole file: a regular file of at most the bound
  // Why the file is refused, for the user, naming it: it is there but is
  // not a regular file (a FIFO, a device such as /dev/zero, a socket), it
  // is larger than the bound, or it could not be opened for want of
  // descriptors or memory. Empty when it is read, missing, a folder, or
  // cannot be read for another reason (then `text` is empty too).
  std::string refusal;
};
GitFileText read_git_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// The check of read_git_file without the read: the refusal for `path`, or
// empty when git may read it.
std::string git_file_refusal(const std::filesystem::path& path, std::uint64_t max_bytes);

// The layout of the repository git finds from `project_root`: at each
// folder upwards a ".git" folder git takes for a git folder, or a ".git"
// file (which ends the search as it does for git).
GitLayout find_git_layout(const std::filesystem::path& project_root);

// Whether `s` is a whole object id as git writes it: 40 or 64 lower-case
// hexadecimal digits.
bool is_hex_id(std::string_view s);

}  // namespace kiv
