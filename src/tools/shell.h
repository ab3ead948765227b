// Running one shell command line for the model, the verify loop and the
// user's own shell commands, and the cap every tool result passes through.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sandbox/sandbox.h"

namespace kiv {

// The time limit of a shell command when the caller gives none.
inline constexpr std::uint64_t kDefaultShellTimeoutSecs = 120;
// Characters kept of a tool result.
inline constexpr std::size_t kMaxToolOutputChars = 50000;

// The text of a command that succeeded without any output.
inline constexpr std::string_view kNoOutputText = "(无输出,执行成功)";

struct ShellResult {
  std::string text;
  // Present only when the command exited normally (0 included); absent for a
  // signal, the time limit, or a shell that could not be started.
  std::optional<int> exit_code;
};

// Where a command's standard input comes from: the user's own commands keep
// the program's (the terminal); the model's and the verify command get
// /dev/null, so they cannot take lines the user types.
enum class ShellInput { none, inherit };

// How a child runs: as the user chose it, or confined by the kernel to
// reading the project (where the system can confine; elsewhere as chosen);
// git lines may read the whole work tree the project lies in.
enum class Containment { none, read_only, read_work_tree };

// The text of a contained start that could not be confined.
inline constexpr std::string_view kNotContainedText = "错误: 无法建立只读隔离,命令未执行";

// kNotContainedText with the cause in parentheses, when there is one.
std::string not_contained_text(std::string_view cause);

// Runs `command` with "/bin/sh -c" in `cwd` (stdout and stderr captured)
// in a process group of its own, and ends that whole group when
// `timeout_secs` (120 when absent) has passed, at a Ctrl-C and when we end;
// so too what the line started that left the group and lost its parent
// while the line ran (it comes to us: see SpawnOptions::adopt_orphans).
// A line with ShellInput::inherit holds the terminal's foreground while it
// runs; the others run without a terminal. With Containment::read_only the
// shell and all it starts may only read `cwd` (the project) and the
// system's folders, plus what `extra` grants, and write only a private
// temporary folder (its TMPDIR), removed afterwards; what a contained line
// leaves running ends with it. Never throws: every failure is reported in
// the text.
ShellResult run_shell_command(std::optional<std::uint64_t> timeout_secs,
                              const std::filesystem::path& cwd, std::string_view command,
                              ShellInput input = ShellInput::none,
                              Containment how = Containment::none, const sandbox::Grants& extra = {});

// Caps a text at 50000 characters, then appends "\n……(输出过长已截断)".
std::string truncate_tool_output(std::string text);

}  // namespace kiv
