// Splitting a shell command line into the simple commands sh will run, with
// the bash grammar for tree-sitter. Every command comes with its words as sh
// passes them to the program; a line that the grammar and sh may read apart,
// or that does not parse cleanly, is not split.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::sh {

// One word as sh hands it to the program: quotes removed, backslash escapes
// and backslash-newline resolved. A word holding an expansion, a substitution,
// a glob, a brace list or a tilde is only known when the line runs; its text
// is then the word as written.
struct ShellWord {
  std::string text;
  bool known = true;
  // Whether the word shows in the segment text (a bare expansion such as
  // "$X" or "$(cmd)" does not).
  bool shown = true;
  bool operator==(const ShellWord&) const = default;
};

struct CommandSegment {
  std::string text;         // the shown words joined by single spaces
  bool redirected = false;  // under a redirection (file, here-string, here-document)
  // Variable assignments stand in front of the command (FOO=1 cmd): the
  // environment of the program is not what the text shows.
  bool assignments = false;
  // Some argument is only known when the line runs.
  bool hidden_args = false;

  std::vector<ShellWord> words;
  // Not a simple command (an assignment, a declaration, unset, a bare
  // redirection, a function definition, a test or arithmetic command, a
  // loop that sets a variable, a builtin that changes the shell's state):
  // never on the safe list and never matched by an allow rule.
  bool statement = false;
  // Runs code that the line does not show (a shell reading its script from
  // standard input, a script only known at run time, git options or
  // environment that run commands, an unknown program): asked in every mode.
  bool hidden = false;
  bool writes = false;               // output redirected to a file
  std::vector<ShellWord> inputs;     // files redirected into standard input
  // Files its output is redirected to (an unknown word when the target is
  // not a plain file name).
  std::vector<ShellWord> outputs;
  bool stdin_fed = false;            // reads a pipe, a here-document or a here-string
  bool changes_dir = false;          // runs in another directory (env -C, sudo -D, cd)
  bool nested = false;               // run by another segment (wrapper, -c script, eval, ...)
  bool in_word = false;              // a substitution inside the words of `parent`
  int parent = -1;                   // index of the enclosing segment, -1 at the top
  int pipeline = -1;                 // pipeline id within the line, -1 when none
  int stage = 0;                     // position in that pipeline
  std::vector<std::string> assigned;  // variables assigned by or in front of it
  bool operator==(const CommandSegment&) const = default;
};

// Nothing when the line does not parse cleanly, holds a byte sh and the
// grammar read differently (a carriage return or other blank outside quotes,
// a NUL), hides a substitution the grammar does not surface, when a nested
// script does not split, or at nesting depth 9 and beyond. The top level is
// depth 0.
std::optional<std::vector<CommandSegment>> split_bash_command(std::string_view command,
                                                              unsigned depth = 0);

// A line longer than 2 KB that takes the parser more than 2 seconds does
// not split. Tests only: sets that time in microseconds; nullopt restores it.
void override_parse_time_limit(std::optional<uint64_t> micros);

// The program a segment runs: the base name of its first word, or empty when
// that word is only known at run time.
std::string_view segment_program(const CommandSegment& seg);

}  // namespace kiv::sh
