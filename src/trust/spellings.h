// Other spellings of the command a segment runs, for deny and ask rules: a
// program named by its path, global options before the subcommand, a
// subcommand written as an alias or an abbreviation the program resolves.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "trust/rules.h"
#include "trust/sh/bash_split.h"

namespace kiv {

// The segment's leading known words in the form the program reads them:
// the program's base name; for programs whose grammar is known here (git,
// npm, pnpm, yarn, cargo, docker) their global options before the
// subcommand dropped and the subcommand resolved ("npm --silent pub x"
// reads "npm publish x"). Empty when the program is only known at run
// time.
std::vector<std::string> canonical_words(const std::vector<sh::ShellWord>& words);

// For a program whose grammar is known here: the index of the word naming
// its subcommand, after the global options, and the subcommand it names,
// resolved as by `canonical_words`. Nothing when there is none, or it is
// only known at run time.
std::optional<std::pair<size_t, std::string>> resolved_subcommand(const std::vector<sh::ShellWord>& words);

// What a command does when it is another spelling of an act: the command
// or script it amounts to, which every check then reads as a command of
// the line. One table holds the spellings:
// - git's own programs by path ("/usr/lib/git-core/git-push") are
//   "git <sub>"; the pushing plumbing ("git send-pack", "git http-push",
//   "git subtree push") is "git push";
// - npm's runners ("npm exec", "npx") and script writers ("npm explore",
//   "npm pkg set scripts.NAME=…", "npm set-script") are the command or
//   script they run;
// - "find … -delete" is a removal ("rm").
// git's spellings and find's removal run as commands of the line of their
// own; what npm's runners run is read by every check in place of the
// runner's words (an allow rule covers it where it spells it out).
struct SpelledAct {
  enum class Kind { command, script, hidden } kind = Kind::command;
  std::vector<sh::ShellWord> words;  // command
  std::string script;                // script
  bool runner = false;               // run by npm's runner: not a command of its own
  size_t at = 0;                     // the index of the word the command or script begins at
};
std::vector<SpelledAct> spelled_acts(const std::vector<sh::ShellWord>& words);

// The texts of the commands npm's runners in `words` run, in the forms deny
// and ask rules are matched against (the first command of a script).
std::vector<std::string> runner_texts(const std::vector<sh::ShellWord>& words);

// The text the bash rule `r` (prefix or exact) names, in that form ("npm
// i" names "npm install"); nothing when it reads the same or is a glob.
std::optional<std::string> canonical_rule_text(const Rule& r);

// Whether the bash rule `r` (prefix or exact) may name the command whose
// leading known words are `words` (the program by its base name), with
// options of the program standing before a word the rule names ("tool --x
// v deploy" for "tool deploy"): the words the rule names follow, after the
// program, words that are options or follow one.
bool rule_names_behind_options(const Rule& r, const std::vector<std::string>& words);

}  // namespace kiv
