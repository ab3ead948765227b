// What the operands of a git read (diff, log, show, status) name: the paths
// whose contents it may print, in every spelling git accepts ("rev:path",
// ":path", ":0:path", "rev^{/text}:path", pathspec magic), and whether it may
// print any file of the tree (a commit's whole diff, an object only known by
// its id, a pathspec with wildcards).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "trust/policy_context.h"
#include "trust/sh/bash_split.h"

namespace kiv {

struct GitReadTargets {
  // Paths the command reads or lists, relative to the project or absolute;
  // each is confined like a file operand and matched against read rules.
  std::vector<sh::ShellWord> paths;
  // The command may print files the paths do not name.
  bool whole_tree = false;
};

// `before` are the operands before "--" (revisions or paths), `after` the
// pathspecs after it. `project_root` is where git runs; `top` the top of its
// work tree (empty when not known): paths inside revisions and the index are
// taken from the top unless they begin with "./" or "../".
GitReadTargets git_read_targets(const std::vector<sh::ShellWord>& before,
                                const std::vector<sh::ShellWord>& after,
                                const std::string& project_root, const std::string& top);

// Whether a git read prints the contents of files, and whether it may print
// those of any file. `sub` is the subcommand ("diff", "log", "show"),
// `words` from `from` on its words. diff and show print contents; log when
// one of its options asks for a patch or searches contents (-p, -U, -L,
// --binary, --cc, -S ...): an option not known to leave contents out
// counts. --full-diff with contents shows every file a commit changed.
struct GitContent {
  bool shown = false;
  bool whole_tree = false;
};
GitContent git_content(std::string_view sub, const std::vector<sh::ShellWord>& words, size_t from);
// The same for every git subcommand: besides diff, log and show, those that
// print a blob or a file (cat-file, stash show -p) or every file of commits
// (format-patch, archive, bundle); nothing shown for the others.
GitContent git_prints_content(std::string_view sub, const std::vector<sh::ShellWord>& words, size_t from);

// The paths a git read (diff, log, show) may read, from its words
// (`from` on): the operands split at "--", options left out. With
// `whole_tree`, a read of any file besides.
GitReadTargets git_word_targets(PolicyContext& ctx, const std::vector<sh::ShellWord>& words, size_t from,
                                bool whole_tree);

// Whether the operands among `words` (from `from` on) of a git read that
// prints contents may print a file a read deny or ask rule covers.
bool git_spellings_reach_denied(PolicyContext& ctx, const std::vector<sh::ShellWord>& words, size_t from,
                                bool whole_tree = false);

// The top of the work tree git finds from `dir`, empty when none.
std::string git_work_tree_top(const std::string& dir);

}  // namespace kiv
