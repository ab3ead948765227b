// The one table of programs that write files they name: for each, its
// grammar (which options name a file written) and which operands it
// writes. Yolo's check of writes outside the project, the check that keeps
// a rule made by "always" from writing outside or into the repository's
// hooks, and an allow rule's table of options that write read it alike.
#pragma once

#include <string_view>
#include <vector>

#include "trust/program_grammar.h"
#include "trust/sh/bash_split.h"

namespace kiv {

// The grammar of the writer `entry` ("tee", "sort", "git archive"); an
// empty grammar for a program not in the table.
const ProgramGrammar& writer_grammar(std::string_view entry);

// What the command `words` (its program's base name `program`) writes by
// name besides its redirections, cp, mv, install and ln aside: option
// values and operands the table names, a folder it writes into, the
// configuration files of "git config --global" and "npm config set", the
// files sed's and awk's scripts write. A word only known at run time where
// a written file may stand is among them, as an unknown word.
std::vector<sh::ShellWord> written_by(std::string_view program, const std::vector<sh::ShellWord>& words);

// Whether `entry` ("sort", "git diff") is a writer of the table and the
// words from `at` on hold one of its options that write or run a program.
bool writer_option_used(std::string_view entry, const std::vector<sh::ShellWord>& words, size_t at);

}  // namespace kiv
