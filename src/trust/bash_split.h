// Splitting a shell command line into its simple commands, with the bash
// grammar for tree-sitter. A line that does not parse cleanly is not split.
#pragma once

#include <tree_sitter/api.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

struct CommandSegment {
  std::string text;         // the command's words joined by single spaces
  bool redirected = false;  // under a redirection (file, here-string, here-document)
  // Variable assignments stand in front of the command (FOO=1 cmd): the
  // environment of the program is not what the text shows.
  bool assignments = false;
  // Some argument is only known when the line runs (an expansion, a
  // substitution, a quoted or concatenated word holding "$" or "`").
  bool hidden_args = false;
  bool operator==(const CommandSegment&) const = default;
};

// Nothing when the line does not parse cleanly, when a nested "sh -c" script
// does not split, or at nesting depth 9 and beyond. The top level is depth 0.
std::optional<std::vector<CommandSegment>> split_bash_command(std::string_view command,
                                                              unsigned depth = 0);

// Walks the tree under `node` and appends the segments found. Returns true
// when the split failed (a nested "-c" script that does not split).
bool collect_command_segments(TSNode node, std::string_view source, bool redirected,
                              unsigned depth, std::vector<CommandSegment>& out);

}  // namespace kiv
