// How a program reads its words, as data: which options take a value and
// what that value is to the program (a file it reads or writes, a program
// it runs, a folder later operands are relative to), walked by one
// function. Every check that reads a program's words reads them through
// `walk_words`, so a value form or a bundled option is read alike
// everywhere.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trust/sh/bash_split.h"

namespace kiv {

// What an option is to the program.
enum class OptionRole {
  flag,    // takes no value
  value,   // takes a value that names nothing the policy reads
  reads,   // its value is a file the program reads
  writes,  // its value is a file (or folder) the program writes
  runs,    // its value is a program or command line it runs
  folder,  // its value is a folder later relative paths are taken from (-C)
};

// One row of a grammar: short letters and long names (blank separated,
// without "--") sharing a role.
struct OptionRow {
  std::string_view shorts;
  std::string_view longs;
  OptionRole role;
  // The value is optional and only given attached ("-i{}", "--replace=X");
  // the next word is never taken.
  bool attached_only = false;
};

struct ProgramGrammar {
  std::vector<OptionRow> rows;
  // Long options may be shortened to a unique prefix (getopt_long, git).
  bool abbreviations = true;
  // Options are read after operands too (GNU argument permutation).
  bool options_after_operands = true;
  // "--" ends the options (a program that does not take it reads it as an
  // option of its own).
  bool dashes_end_options = true;
  // Long options are spelled with one dash as well ("-name", go, sqlite3):
  // no word is a cluster of letters.
  bool single_dash_long = false;
  // An abbreviation naming several options is an unknown flag (npm's nopt)
  // rather than refused (getopt_long; read as the strongest it may name).
  bool ambiguous_is_flag = false;
};

// One word, or one option of a cluster, as the program reads it.
struct ReadWord {
  enum class Kind {
    option,   // an option (with its value, for roles taking one)
    operand,  // a word that is no option
    unknown,  // only known at run time: an option or an operand
  };
  Kind kind = Kind::operand;
  size_t at = 0;              // index of the word (of the value's word, for a value given apart)
  char letter = 0;            // a short option's letter
  std::string_view name;      // a long option's full name, without "--" (as written when not in the grammar)
  OptionRole role = OptionRole::flag;
  std::optional<sh::ShellWord> value;  // the option's value, when its role takes one
  const sh::ShellWord* word = nullptr; // the word itself (operand, unknown)
  bool listed = false;        // an option the grammar knows
  bool after_dashes = false;  // an operand after "--"
  bool missing = false;       // a value the line does not give (the option is its last word)
};

// Reads words [from, end) by `g`: "--" ends the options, "--name=value",
// "--name value", "-ovalue", "-o value" and clusters ("-so FILE": the
// value goes to the letter that takes one). An option not in the grammar
// is a flag.
std::vector<ReadWord> walk_words(const ProgramGrammar& g, const std::vector<sh::ShellWord>& words, size_t from);

// The values of options of `role`, and the operands, of words read by `g`.
std::vector<sh::ShellWord> option_values(const std::vector<ReadWord>& read, OptionRole role);
std::vector<const sh::ShellWord*> operand_words(const std::vector<ReadWord>& read);

// Whether an option of the read words is the letter `letter` or the long
// option `name` (its full name as the grammar knows it).
bool has_option(const std::vector<ReadWord>& read, char letter, std::string_view name = {});

// Whether an option of `role` was read, or a word only known at run time.
bool has_role(const std::vector<ReadWord>& read, OptionRole role);

// The index of the first word read as no option (an operand, or a word
// only known at run time); `none` when there is none.
size_t first_operand_at(const std::vector<ReadWord>& read, size_t none);

// The grammars the checks share, by program ("python", "vim") or by git's
// subcommand ("git checkout"); "git" is git's own options before the
// subcommand. Nothing for a program without one.
const ProgramGrammar* grammar_of(std::string_view program);

// The index of git's subcommand in `words` (words[0] is git, by any
// spelling): the first word after git's own options and their values;
// words.size() when there is none.
size_t git_subcommand_index(const std::vector<sh::ShellWord>& words);

// sqlite3 spells its long options with one dash ("-separator X"): whether
// the option `name` (without its dash) takes the next word as its value.
bool sqlite3_option_takes_value(std::string_view name);

}  // namespace kiv
