// The programs the splitter knows by name and the commands a command runs
// besides itself (wrappers, shells given a script, eval, find -exec, ...).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trust/sh/bash_split.h"

namespace kiv::sh {

// Whether `program` is a shell that reads sh syntax (sh, bash, dash, ...).
bool is_posix_shell(std::string_view program);

// Whether `name` is a builtin of every sh the line may run in (dash, bash).
bool is_shell_builtin(std::string_view name);

// Whether `program` runs a command given in its words after its own options
// (env, nice, timeout, xargs, sudo, ...).
bool is_wrapper(std::string_view program);

// For a wrapper at words[0]: the index of the first word of the command it
// runs (words.size() when none). Nothing when its options are not read here.
std::optional<size_t> wrapped_command_at(const std::vector<ShellWord>& words);

// Every program name the splitter and the decision know by name.
const std::vector<std::string_view>& known_program_names();

// --- For the splitter's own files.

// Variables through which a program or the shell runs other code or finds
// other programs.
bool runs_code_variable(std::string_view name);
bool is_name(std::string_view s);
// "NAME=value" (or "NAME+=value"): the name, else nothing.
std::optional<std::string_view> assignment_name(std::string_view w);

// A command that a command runs: its words, or a script sh reads.
struct Nested {
  enum Kind { command, run_script } kind = command;
  std::vector<ShellWord> words;  // command
  std::string script;            // run_script
  std::vector<std::string> assigned;
  bool changes_dir = false;
};

// What a segment runs besides itself.
struct NestedCommands {
  std::vector<Nested> commands;
  bool hidden = false;     // runs code the line does not show
  bool statement = false;  // changes the shell's own state
};

NestedCommands nested_commands(const CommandSegment& seg);

}  // namespace kiv::sh
