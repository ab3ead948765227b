// What a contained git needs beyond what every contained child may read:
// the files the user's own git configuration makes git read and the
// programs it names. Shared by contained command lines and kiv's own git.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "sandbox/sandbox.h"
#include "git/config.h"

namespace kiv {

// A file a contained child may need: a regular file, real path.
std::optional<std::filesystem::path> regular_file(const std::filesystem::path& p);

// The grants for git run contained in `project`, from the user's own
// configuration in `facts` (system and global files): read of the files
// they make git read (includes, core.excludesFile, core.attributesFile),
// read and execute of exactly the programs they name that lie outside what
// every contained child may start, and, where git-lfs is the filter, write
// of the repository's own lfs folder. What the repository's configuration
// names is never granted: another may have written it.
sandbox::Grants user_git_grants(const std::filesystem::path& project, const GitConfigFacts& facts);

// The grants for a contained command line of `project`: those of
// user_git_grants, and what the user's own environment and configuration
// name for the programs such lines run: the file RIPGREP_CONFIG_PATH names
// (rg reads it on every search), and for a line that runs git, read of
// gpg's public keyring and trust database where the user's git
// configuration checks signatures and the repository's names no program.
sandbox::Grants contained_line_grants(const std::filesystem::path& project, const GitConfigFacts& facts,
                                      bool runs_git);

// Adds `p` to `list` unless it is there.
void add_grant(std::vector<std::filesystem::path>& list, const std::filesystem::path& p);

}  // namespace kiv
