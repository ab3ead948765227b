// What a line typed at the shell prompt asks for, and the hint for a slash
// command that names nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::shell {

enum class ShellCommand {
  blank,        // nothing but white space
  quit,         // "/quit", "/exit"
  undo,         // "/undo"
  copy,         // "/copy", "/复制"
  context,      // "/context", "/status"
  clear,        // "/clear"
  todos,        // "/todos"
  checkpoints,  // "/checkpoints"
  diff,         // "/diff" ...
  mcp,          // "/mcp" ...
  permissions,  // "/permissions", "/perms"
  export_,      // "/export" ...
  memory,       // "/memory", "/记忆" ...
  skills,       // "/skills"
  compact,      // "/compact" ...
  help,         // "/help"
  plan,         // "/plan" ...
  voice,        // "/voice", "/v"
  model,        // "/model" ...
  mode,         // "/mode", "/mode " ...
  shell,        // "!" ..., "/run", "/run " ...
  commit,       // "/commit" ...
  unknown,      // any other line beginning with "/"
  task,         // any other line
};

struct ClassifiedLine {
  ShellCommand command = ShellCommand::blank;
  // The command's argument, trimmed (the model name for "/model"); for a
  // task or an unknown command the whole trimmed line.
  std::string argument;
  bool operator==(const ClassifiedLine&) const = default;
};

// Dispatch of one typed line: trimmed at Unicode white space, then matched
// byte-wise against the commands in their fixed order.
ClassifiedLine classify_line(std::string_view line);

// Levenshtein distance over characters (code points), not bytes.
size_t edit_distance(std::string_view a, std::string_view b);

// The known command nearest to the first word of `input`, or none.
std::optional<std::string_view> suggest_slash_command(std::string_view input);

// The hint for an unknown slash line.
std::string unknown_command_hint(std::string_view line);

// The line "/help" prints.
extern const std::string_view kShellHelpLine;

}  // namespace kiv::shell
