// Other spellings of the command a segment runs, for deny and ask rules: a
// program named by its path, global options before the subcommand, a
// subcommand written as an alias or an abbreviation the program resolves.
#pragma once

#include <optional>
#include <string>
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
