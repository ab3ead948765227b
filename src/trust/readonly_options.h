// The options of the programs that run without asking, as data: for each
// program the options known to only read (with the shape of their
// argument), and for programs often allowed by a rule the options that
// write, delete, read outside the project or run a program.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

// What the operands of a program are.
enum class Operands {
  none,      // it takes none
  texts,     // texts it prints or looks up (echo, basename, which)
  paths,     // paths whose names or metadata it shows (ls, du, tree)
  files,     // files whose contents it prints
  pattern,   // a pattern (unless given by an option), then files it searches
  filter,    // a jq filter (unless given by a file), then files
  date,      // only "+FORMAT"
  env,       // NAME=value texts; a command after them is another segment
  git,       // revisions and paths of a git read
  exact,     // nothing after the entry's own words
};

enum class Arg {
  none,      // a flag
  value,     // takes a value (attached, after "=", or the next word)
  file,      // takes the name of a file it reads
  optional,  // takes a value only when attached ("--color=always", "-U5")
  two,       // takes the next two words (jq --arg NAME VALUE)
  two_file,  // the next two words, the second a file it reads
};

struct ReadOnlyProgram {
  std::string_view entry;   // the safe-list text: "ls", "git log"
  std::string_view shorts;  // one letter each; ':' after a letter: a value, '@': a file, '?': an attached value
  std::string_view longs;   // names without "--", blank separated; suffix '=' value, '@' file, '?' attached value, '%' two words, '&' two words with a file
  Operands operands = Operands::files;
  bool abbreviations = true;  // long options may be shortened (getopt_long, git)
  bool numeric = false;       // "-5" is a count (head, tail, grep, git log)
  bool recursive = false;     // searches below its operands (rg)
};

// Every program of the static safe list with its read-only options: the
// entries are the safe list.
const std::vector<ReadOnlyProgram>& readonly_programs();

// Options that write, delete, read outside the project or run a program,
// for programs often allowed by a rule. An allow rule never covers them.
struct DangerousOptions {
  std::string_view entry;   // "find", "git log", "sort"
  std::string_view shorts;  // letters dangerous anywhere in a cluster of short options
  std::string_view longs;   // long options (abbreviations count), blank separated, without "--"
  std::string_view words;   // whole words, blank separated (find's "-delete", git remote's "set-url")
};
const std::vector<DangerousOptions>& dangerous_options();

}  // namespace kiv
