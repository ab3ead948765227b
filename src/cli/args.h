// The command line of kiv: the parsed record (`Cli`, `Commands` and the
// nested actions), the one table of options and subcommands that drives
// parsing (cli/arg_parser), help, usage errors, suggestions and the
// completion scripts, and the parse entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/version.h"
#include "cli/arg_parser.h"
#include "commands/actions.h"

namespace kiv::cli {

inline constexpr std::string_view kVersion = kProgramVersion;

// ---- Nested actions (defined with their handlers) -------------------------

using kiv::actions::AuditAction;
using kiv::actions::AuditExport;
using kiv::actions::AuditList;
using kiv::actions::AuditVerify;
using kiv::actions::CheckpointAction;
using kiv::actions::CheckpointList;
using kiv::actions::CheckpointRollback;
using kiv::actions::McpAction;
using kiv::actions::McpAdd;
using kiv::actions::McpImport;
using kiv::actions::McpList;
using kiv::actions::McpRemove;
using kiv::actions::MemoryAction;
using kiv::actions::MemoryAdd;
using kiv::actions::MemoryEdit;
using kiv::actions::MemoryShow;
using kiv::actions::SkillAction;
using kiv::actions::SkillAdd;
using kiv::actions::SkillList;

// The shells a completion script can be written for, in this order.
enum class Shell { bash, elvish, fish, powershell, zsh };
std::string_view shell_name(Shell shell);

// ---- Subcommands ----------------------------------------------------------

// Free task words: the first word that names no subcommand and every word
// after it, unchanged.
struct TaskWords {
  std::vector<std::string> words;
  bool operator==(const TaskWords&) const = default;
};

namespace cmd {
struct Init {
  bool operator==(const Init&) const = default;
};
struct Review {
  std::optional<std::string> reference;
  bool operator==(const Review&) const = default;
};
struct Fix {
  std::optional<std::string> target;
  bool operator==(const Fix&) const = default;
};
struct Checkpoint {
  CheckpointAction action;
  bool operator==(const Checkpoint&) const = default;
};
struct Mcp {
  std::optional<McpAction> action;
  bool operator==(const Mcp&) const = default;
};
struct Skill {
  std::optional<SkillAction> action;
  bool operator==(const Skill&) const = default;
};
struct Audit {
  std::optional<AuditAction> action;
  bool operator==(const Audit&) const = default;
};
struct Config {
  bool operator==(const Config&) const = default;
};
struct Doctor {
  bool operator==(const Doctor&) const = default;
};
struct Update {
  bool operator==(const Update&) const = default;
};
struct Sessions {
  bool operator==(const Sessions&) const = default;
};
struct Diff {
  std::optional<std::string> reference;
  bool operator==(const Diff&) const = default;
};
struct Permissions {
  bool operator==(const Permissions&) const = default;
};
struct Undo {
  bool yes = false;
  bool operator==(const Undo&) const = default;
};
struct Commit {
  std::vector<std::string> message;  // possibly empty
  bool operator==(const Commit&) const = default;
};
struct Export {
  std::optional<std::string> path;
  bool operator==(const Export&) const = default;
};
struct Memory {
  std::optional<MemoryAction> action;
  bool operator==(const Memory&) const = default;
};
struct Completions {
  Shell shell = Shell::bash;
  bool operator==(const Completions&) const = default;
};
}  // namespace cmd

using Commands =
    std::variant<cmd::Init, cmd::Review, cmd::Fix, cmd::Checkpoint, cmd::Mcp, cmd::Skill, cmd::Audit,
                 cmd::Config, cmd::Doctor, cmd::Update, cmd::Sessions, cmd::Diff, cmd::Permissions,
                 cmd::Undo, cmd::Commit, cmd::Export, cmd::Memory, cmd::Completions, TaskWords>;

// The parsed command line.
struct Cli {
  std::optional<Commands> subcommand;
  bool print = false;
  bool json = false;
  bool yes = false;
  bool plan = false;
  std::optional<std::string> model;
  std::optional<std::string> resume;  // "" when given without a value
  std::optional<uint32_t> max_turns;
  std::optional<std::string> output_schema;
  bool operator==(const Cli&) const = default;
};

// ---- The command table -------------------------------------------------

// The top-level command with its subcommands and the eight global options.
CommandDef build_cli_command();
// Adds every subcommand to the top-level command.
CommandDef build_subcommands(CommandDef top);

// ---- Parsing --------------------------------------------------------------

using ParseResult = std::variant<Cli, ParseExit>;

// Parses the whole argument vector (the program's path first). Pure: prints
// nothing and never ends the process.
ParseResult parse_args(const std::vector<std::string>& argv);

// Parses the process's arguments; on help, version or a usage error it
// prints the text and gives the exit status (0 or 2) instead of a Cli.
std::variant<Cli, int> parse_cli(int argc, char** argv);

}  // namespace kiv::cli
