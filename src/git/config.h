// Whether a plain git read (status, diff, log, show, branch, remote -v) run
// in a directory may start a program: diff drivers, filters, fsmonitor and
// other hooks, ssh and gpg commands named by the configuration, and the
// set-ups whose configuration is not read here (submodules and nested
// repositories, a folder laid out as a bare repository, files this reader
// does not understand). The files are read once and then only checked by
// identity (device, inode, size, times).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file_stamp.h"
#include "base/git_layout.h"

namespace kiv {

struct GitConfigFacts {
  // Why git may start a program, one short note each ("core.fsmonitor",
  // "core.hookspath", "hooks/post-index-change", "gitlink in the index",
  // "unreadable: /path"). Empty when git reads nothing that starts one.
  // Only the repository's own configuration (its files and what they
  // include, also from the user's files) and what this reader cannot tell
  // count here; what the user's own configuration names is in
  // `user_programs`.
  std::vector<std::string> programs;
  // The notes for programs the user's own configuration names (system and
  // global files, what they include, the environment): the user's choice.
  std::vector<std::string> user_programs;
  // The filter drivers the repository's own configuration gives a program
  // (clean, smudge or process), by name.
  std::vector<std::string> repository_filters;
  // A file of the repository's own configuration (or one it includes) was
  // not read whole, or the reading stopped before all were read: what it
  // names, filters too, is not known.
  bool repository_unread = false;
  // Every file the configuration includes (absolute, normalised; the real
  // path when it exists), read or not: writing one changes the
  // configuration like writing .git/config.
  std::vector<std::string> includes;
  // The files and folders entries naming programs point at (the hooks
  // folder, the fsmonitor hook, every word of a command holding a "/"), as
  // written: writing one changes what git runs like writing a hook.
  std::vector<std::string> program_files;
  // The aliases: "alias.NAME" (the name lower case) and the value.
  std::vector<std::pair<std::string, std::string>> aliases;
  // Why a git read may reach beyond the project and this repository's git
  // folders, or fetch (run a command, reach the network), one short note
  // each ("git folder of another repository: /path", "core.worktree",
  // "objects/info/alternates", "remote.origin.promisor",
  // "credential.helper"). A git read then asks, contained or not.
  std::vector<std::string> reaching;
  // Files the user's own configuration (system and global files, the
  // environment's) makes git read on every command: the files it includes (absolute) and
  // core.excludesFile, core.attributesFile (as written).
  std::vector<std::string> read_files;
  // The values of core.excludesFile as written, in the order git reads
  // them (the last one counts), each with whether the repository's own
  // configuration gave it.
  struct ExcludesValue {
    std::string value;
    bool repository = false;
  };
  std::vector<ExcludesValue> excludes_files;
  // The commands the user's own configuration names (filters, diff
  // drivers, textconv, fsmonitor, pager, and the environment's
  // GIT_EXTERNAL_DIFF and its like), as written.
  std::vector<std::string> commands;
  // The layout of the repository the facts were read for (find_git_layout
  // of the folder asked about, named in `layout_of`): who asks about that
  // folder again need not read it again.
  std::string layout_of;
  GitLayout layout;
  bool names_program() const { return !programs.empty(); }
  bool reaches_outside() const { return !reaching.empty(); }
};


// Whether the configuration key `key` ("section.name" or
// "section.subsection.name"; section and name in any case) names a
// program that some git command starts: hooks, fsmonitor, pagers, editors,
// ssh and credential helpers, diff and merge drivers, filters, textconv.
bool git_key_runs_program(std::string_view key);

// What was read of each configuration file and index, kept while the
// file's identity (device, inode, size, times) stays the same.
struct GitConfigCache {
  // Device, inode, size and times of a file when it was read.
  struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime = 0, ctime = 0;
  };
  struct File : Identity {
    bool understood = false;
    bool sha256 = false;  // extensions.objectFormat may be sha256
    std::vector<std::string> programs;
    std::vector<std::string> includes;
    std::vector<std::string> program_files;
    std::vector<std::pair<std::string, std::string>> aliases;
    std::vector<std::string> reaching;
    std::vector<std::string> worktrees;  // core.worktree values
    std::vector<std::string> read_files;
    std::vector<std::string> excludes_files;  // core.excludesFile values
    std::vector<std::string> commands;
    std::vector<std::string> filters;  // filter drivers given a program
  };
  struct Index : Identity {
    bool understood = false;
    bool gitlink = false;
    // A split index's shared part ("sharedindex.<hex>" beside it), when
    // one was read, and its identity then.
    std::string shared;
    Identity shared_identity;
  };
  std::map<std::string, File> files;
  std::map<std::string, Index> indexes;
  // git_config_facts' answers, by folder and the environment it read,
  // kept while nothing they were read from changed.
  KeptAnswers<GitConfigFacts> facts{16};
};

// The facts for git run in `dir` (system, user, repository and worktree
// files with their includes, the index, the hooks folder, and configuration
// given through this process's environment).
GitConfigFacts git_config_facts(const std::string& dir, GitConfigCache& cache);

// The facts of the system's and the user's own files only (with what they
// include): the same `read_files` and `commands` as for any folder.
GitConfigFacts user_git_config_facts(GitConfigCache& cache);

// Whether one of `paths` (absolute and normalised) is a file the
// configuration of git run in `dir` includes; whether one is, or lies
// below, a file or folder it names as a program (relative names taken from
// the top of the work tree, "~/" from HOME). Both answered from the facts
// of git run in `dir` (git_config_facts) already read.
bool git_config_includes_file(const GitConfigFacts& facts, const std::vector<std::string>& paths);
bool git_config_names_file(const std::string& dir, const GitConfigFacts& facts, const std::vector<std::string>& paths);

// The file git reads as its global excludes file: the last value of
// core.excludesFile (only the user's own files and environment when
// `user_only`), "~/" and "~user/" expanded as git expands them, a relative
// path taken from `top`; $XDG_CONFIG_HOME/git/ignore or
// ~/.config/git/ignore when none is set. Empty when there is none (an
// empty value, or no home folder to find it in).
std::string git_excludes_file(const GitConfigFacts& facts, bool user_only, const std::string& top);

// Whether a pretty format ("--format", "--pretty", a "pretty.<name>" entry)
// or a ref format asks git to check signatures, which starts gpg, gpgsm or
// ssh-keygen: a "%G" placeholder or a "%(signature" atom.
bool git_format_checks_signatures(std::string_view format);

}  // namespace kiv
