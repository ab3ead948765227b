// What is asked whatever the rules and the mode say: dangerous words, also
// behind a path, an escape, git's global options or a wrapper program; and
// the options an allow rule never covers.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trust/policy_context.h"

namespace kiv {

// The index of git's subcommand: the first word after the options that
// begin its words ("git -P log"); words.size() when there is none or it is
// only known at run time.
size_t git_subcommand_at(const std::vector<sh::ShellWord>& words);

// The dangerous word the segment text runs, if any.
std::optional<std::string_view> dangerous_word(std::string_view text);

// The word for another spelling of the dangerous acts the segment does,
// if any: git commands that throw away work ("git checkout" of paths,
// "git restore", "git rm" ...), and commands that delete or overwrite an
// existing file ("unlink", "sed -i", "cp", "mv", "tee" ...). Yolo mode
// asks for these.
std::optional<std::string> dangerous_act(PolicyContext& ctx, const sh::CommandSegment& seg);

// What the segment does that no checkpoint of the work tree brings back,
// if anything: git commands that drop commits, reflogs, stashes, another
// worktree's or a submodule's changes ("git update-ref -d", "git reflog
// expire", "git gc --prune=now", "git branch -D" ...), and writes outside
// the project. Yolo mode asks for these.
std::optional<std::string> unrecoverable_act(PolicyContext& ctx, const sh::CommandSegment& seg);

// The files the segment writes by name: its output redirections and what
// the known writers (cp, mv, install, ln, tee, touch, mkdir, rsync, unzip's
// and dd's destinations, curl's and wget's outputs) write to, and the
// sources mv removes; with `is_folder`, a copy into a destination it says is
// a folder also names the files made there. A target only known at run time
// is among them.
std::vector<sh::ShellWord> named_write_targets(std::string_view program, const sh::CommandSegment& seg,
                                               const std::function<bool(const sh::ShellWord&)>& is_folder = nullptr);

// Keeps the links a segment makes (ln) for the segments after it on the
// line: a write beneath a link writes where the link leads.
void note_links_made(PolicyContext& ctx, const sh::CommandSegment& seg);

// `targets` with each path at or beneath a link made earlier on the line
// taken to where the link leads.
std::vector<sh::ShellWord> through_links(PolicyContext& ctx, std::vector<sh::ShellWord> targets);

// Whether the segment runs code given on the line: "python3 -c",
// "perl -e", "ruby -e", "node -e", awk's system(), "make --eval",
// "rsync -e" and the like, also an interpreter reading its program from
// standard input. Yolo mode asks for these as for a program that runs code
// the line does not show.
bool runs_code_on_line(const sh::CommandSegment& seg);

// For a git segment: the command lines it may run through an alias, and
// with `programs` through a program git's configuration names, as found in
// the configuration git reads for the project and in what "git config"
// set on the lines judged before (`note_git_settings`). A git alias runs
// as "git VALUE", a "!" alias and a program as a shell line; an empty text
// is only known at run time.
std::vector<std::string> git_runs(PolicyContext& ctx, const sh::CommandSegment& seg, bool programs);

// Keeps what a "git config" segment sets (aliases and keys naming a
// program) for the segments and lines judged after it in this run.
void note_git_settings(PolicyContext& ctx, const sh::CommandSegment& seg);

// Whether a segment an allow rule matched writes, deletes, reads outside
// the project, reads a file a read rule holds back, or runs a program
// through one of its options or a script the rule `r` does not spell out.
bool has_dangerous_option(PolicyContext& ctx, const sh::CommandSegment& seg, const Rule& r);

// Whether a search the segment runs (rg, a recursive grep, git grep, a git
// command printing file contents) may reach a file a read rule or the
// user's secrets hold back.
bool searches_held_back(PolicyContext& ctx, const sh::CommandSegment& seg);

}  // namespace kiv
