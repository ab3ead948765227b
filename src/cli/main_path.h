// The program's main task: command-line dispatch and the preparation of the
// working state (configuration, rules, skills, MCP servers, gateway, audit
// log, agent, session, initial task) before a headless run, the commit flow
// or the interactive shell.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "agent/agent.h"
#include "cli/args.h"
#include "store/session_format.h"

namespace kiv::cli {

// The initial task the command line asks for: review, fix or free words.
std::optional<std::string> initial_task(const Cli& cli);

// Creates the session, or resumes the one "--resume" names (replacing the
// stored system message by the agent's current one).
Session start_session(const Cli& cli, const std::filesystem::path& sessions_dir,
                      const std::filesystem::path& project_dir, const Agent& agent,
                      Conversation& conversation);

// The main task. Returns the exit status; throws Error for the top-level
// report.
int run_main(int argc, char** argv);

}  // namespace kiv::cli
