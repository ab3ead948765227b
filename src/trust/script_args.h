// Script languages inside a command's arguments: what a sed script or an awk
// program given on the line does beyond reading its input.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "trust/sh/bash_split.h"

namespace kiv {

struct ProgramGrammar;

struct ScriptEffects {
  bool runs = false;   // starts commands
  bool files = false;  // reads or writes files it names itself
  std::vector<std::string> commands;  // commands it starts, as written (sed "e command")
  bool unknown_command = false;       // starts a command only known at run time
  // The files it writes by name (sed's "w FILE", awk's print > "FILE"),
  // and whether it writes one whose name is only known at run time.
  std::vector<std::string> written;
  bool writes_unknown = false;
};

// A sed script; a script not read to its end counts as doing everything.
ScriptEffects sed_script_effects(std::string_view script);
// An awk program.
ScriptEffects awk_program_effects(std::string_view program);

// Where the scripts of a sed or awk command line are.
struct ScriptWords {
  struct Script {
    size_t at;         // index of the word holding it
    std::string text;
  };
  std::vector<Script> scripts;
  size_t from_file = 0;        // index of an option reading a script or module file, 0 when none
  std::vector<sh::ShellWord> files;  // the files such options name
  bool unknown = false;        // a word only known at run time where a script or option may stand
};
// sed's options that take a value: its scripts, their files, -i's suffix.
const ProgramGrammar& sed_grammar();
ScriptWords sed_script_words(const std::vector<sh::ShellWord>& words);
ScriptWords awk_program_words(const std::vector<sh::ShellWord>& words);

bool is_awk(std::string_view program);

}  // namespace kiv
