// The interactive shell: its start (banner, update hint, first-run or
// missing-key notice, initial task) and its prompt loop.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "agent/agent.h"
#include "agent/terminal_output.h"
#include "config/config.h"
#include "store/session_format.h"
#include "trust/rules.h"
#include "voice/voice.h"

namespace kiv::shell {

// The working state the shell reads and changes.
struct ShellState {
  Agent& agent;
  Conversation& conversation;
  Session& session;
  const std::filesystem::path& sessions_dir;
  TerminalOutput& output;
  const std::optional<std::filesystem::path>& repo_root;
  const std::filesystem::path& project_dir;
  const Config& config;
  // The mode the shell shows; "/mode" changes it and the agent's copy.
  PermissionMode mode;
  // The speech engine, once voice input has connected one.
  std::optional<VoiceEngine>& voice;
  // Whether the last task got no checkpoint (inside a repository).
  bool task_missed_checkpoint = false;
};

// What the interactive start needs besides the state.
struct ShellStart {
  bool first_run = false;
  std::optional<std::string> initial_task;
  bool plan = false;  // the initial task as a plan flow
};

// The interactive start, then the loop. Throws Error for a failed read of
// stdin, a failed flush of the prompt and a failed plan question.
void run_interactive(ShellState& state, const ShellStart& start);

// The prompt loop. Ends on "/quit", "/exit" or end of input; throws Error
// as run_interactive does.
void run_repl(ShellState& state);

// The user message that carries the output of a shell command typed at the
// prompt: whole up to 2000 characters, else its first 2000 and "\n……".
std::string shell_output_message(std::string_view command, std::string_view output);

}  // namespace kiv::shell
