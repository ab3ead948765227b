// A command-line parser driven by a table: commands with their positionals,
// flags and options, subcommands at any depth, global options, help and
// usage texts, "did you mean" suggestions, and the styling of its output.
// It knows nothing of the program's own commands; the table does.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kiv::cli {

enum class ArgKind { positional, flag, option };
// What a value must look like: any text, an unsigned number within
// [min_value, max_value], or one of `possible_values`.
enum class ValueCheck { text, number, choice };

struct ArgDef {
  std::string id;
  ArgKind kind = ArgKind::positional;
  std::string long_name;  // without the leading "--"
  char short_name = 0;
  std::string value_name;
  bool required = false;
  bool optional_value = false;  // an option that may stand without its value
  bool repeatable = false;      // an option given any number of times
  bool trailing = false;        // a positional list that takes every later word
  bool hyphen_values = false;   // a trailing list that may start with an unknown "-word"
  bool global = false;          // accepted at every level of the command line
  ValueCheck check = ValueCheck::text;
  uint64_t min_value = 0;
  uint64_t max_value = UINT64_MAX;
  std::vector<std::string> possible_values;
  std::optional<std::string> default_value;
  std::string help;
};

// The values one level of a parsed command line gave, by argument id (a
// flag holds one "").
struct MatchedValues {
  const std::map<std::string, std::vector<std::string>>& values;

  std::optional<std::string> one(const std::string& id) const;
  std::vector<std::string> list(const std::string& id) const;
  bool given(const std::string& id) const { return values.contains(id); }
};

struct CommandDef {
  std::string name;
  std::string about;
  std::vector<std::string> hidden_aliases;
  std::vector<ArgDef> args;  // own positionals and options, in definition order
  std::vector<CommandDef> subcommands;
  // The program's value for this level, made from its values: the deepest
  // level of a parse that has one makes the result. The parse has checked
  // every required value before.
  std::function<std::any(const MatchedValues&)> make;
  bool subcommand_required = false;
  bool free_words = false;  // a first word naming no subcommand starts a task
  bool version = false;     // "-V" / "--version" on this command

  bool has_subcommands() const { return !subcommands.empty(); }
  // The subcommand named `word` (aliases included), or nullptr.
  const CommandDef* find_subcommand(std::string_view word) const;
};

// Builders for the table.
ArgDef positional(std::string id, std::string value_name, bool required, std::string help = {});
ArgDef trailing(std::string id, std::string value_name, std::string help = {});
ArgDef flag(std::string id, std::string long_name, char short_name, std::string help);
ArgDef option(std::string id, std::string long_name, std::string value_name, std::string help);
CommandDef command(std::string name, std::string about, std::function<std::any(const MatchedValues&)> make = nullptr);

// The options in force at the level of `def`: its own, then the global
// options of `root` that it does not define itself (help and version aside).
std::vector<const ArgDef*> options_at(const CommandDef& def, const CommandDef& root);

// Reads an unsigned decimal number (a leading "+" allowed) no larger than
// `max`; on failure `reason` says why.
bool parse_unsigned(std::string_view text, uint64_t max, uint64_t& value, std::string& reason);

// What the program prints and how it ends instead of running: help, the
// version line or a usage error.
struct ParseExit {
  bool to_stderr = false;
  std::string text;
  int status = 0;
};

// A command line that parsed: what the deepest level with a builder made
// (empty when none did), the free words, and the global options.
struct ParsedLine {
  std::any command;
  std::vector<std::string> free_words;
  // The first value of each argument id, the deepest level that gave it
  // winning: how global options (and flags of the same id) are read.
  std::map<std::string, std::string> values;
};

// Parses the whole argument vector (the program's path first) against the
// table `root`; `version` is printed after the root's name for "-V". Pure:
// prints nothing and never ends the process.
std::variant<ParsedLine, ParseExit> parse_command_line(const CommandDef& root, const std::vector<std::string>& argv,
                                                       std::string_view version);

// Whether the parser's output on `fd` is styled: only on a terminal, with
// the usual NO_COLOR, CLICOLOR, CLICOLOR_FORCE and TERM conventions.
bool use_color(int fd);
// The parser's help or error text with its headings styled.
std::string style_parser_text(const std::string& text);

}  // namespace kiv::cli
