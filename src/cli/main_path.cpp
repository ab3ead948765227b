/*
 * Turns the parsed command line into one run and gives its exit status. run_main first lets
 * run_subcommand handle the commands that need no agent, then the mcp tools page. Otherwise it
 * builds the working state inside git_toplevel's callback: settings from load_settings, skills,
 * servers from connect_servers, the agent from make_agent and a conversation with its system
 * prompt. The commit command, a headless run or the interactive shell then takes over; the last
 * two follow start_session. make_agent moves the rules out of Settings, so afterwards the shell
 * reads only its config, mode and first_run.
 */
#include "cli/main_path.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <type_traits>
#include <variant>
#include <vector>

#include "agent/prompt.h"
#include "agent/skills.h"
#include "agent/terminal_output.h"
#include "base/error.h"
#include "base/text.h"
#include "base/platform.h"
#include "commands/commit_cmd.h"
#include "cli/completions.h"
#include "cli/headless.h"
#include "commands/mcp_page.h"
#include "cli/mcp_trust_prompt.h"
#include "shell/repl.h"
#include "cli/task_texts.h"
#include "term/terminal.h"
#include "commands/audit_cmd.h"
#include "commands/checkpoint_cmd.h"
#include "commands/config_pages.h"
#include "commands/doctor.h"
#include "commands/init_cmd.h"
#include "commands/mcp_cmd.h"
#include "commands/memory_cmd.h"
#include "commands/sessions_cmd.h"
#include "commands/skill_cmd.h"
#include "commands/update.h"
#include "config/config.h"
#include "gateway/gateway.h"
#include "mcp/merge.h"
#include "mcp/registry.h"
#include "mcp/trust_store.h"
#include "git/runner.h"
#include "store/checkpoints.h"
#include "store/sessions.h"
#include "store/audit_log.h"
#include "trust/rules.h"

namespace kiv::cli {

using term::kDim;
using term::kYellow;
using term::warn;
using shell::ShellState;
using shell::ShellStart;
using shell::run_interactive;

namespace fs = std::filesystem;

namespace {

// Starts at PATH_MAX and doubles the buffer each time getcwd fails with ERANGE (a longer path), so
// any length fits; any other errno becomes an Error.
fs::path current_dir() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return fs::path(buf.data());
    if (errno != ERANGE) throw Error::from_errno(errno);
    buf.resize(buf.size() * 2);
  }
}

// True only for "mcp" with no action or with list, the two forms run_subcommand hands back
// unhandled.
bool is_mcp_page(const Cli& cli) {
  if (!cli.subcommand) return false;
  const auto* mcp = std::get_if<cmd::Mcp>(&*cli.subcommand);
  return mcp != nullptr && (!mcp->action || std::holds_alternative<McpList>(*mcp->action));
}

// Runs a subcommand that needs no agent and gives its exit status. None
// when the command takes the main path (review, fix, commit, mcp without an
// action or with list, free task words).
std::optional<int> run_subcommand(const Cli& cli, const fs::path& project_dir) {
  // The alternative is chosen at compile time. Commands returning nothing keep status 0, and
  // stdout is flushed before returning so their output is out before the caller writes more.
  return std::visit(
      [&](const auto& c) -> std::optional<int> {
        using T = std::decay_t<decltype(c)>;
        int status = 0;
        if constexpr (std::is_same_v<T, cmd::Init>) {
          init_project(project_dir);
        } else if constexpr (std::is_same_v<T, cmd::Checkpoint>) {
          status = cmd_checkpoint(c.action, project_dir);
        } else if constexpr (std::is_same_v<T, cmd::Mcp>) {
          // The page forms return none so that run_main reaches is_mcp_page, which connects the
          // servers; only the other actions run here.
          if (!c.action || std::holds_alternative<McpList>(*c.action)) return std::nullopt;
          status = cmd_mcp(*c.action, project_dir);
        } else if constexpr (std::is_same_v<T, cmd::Skill>) {
          cmd_skill(c.action, project_dir);
        } else if constexpr (std::is_same_v<T, cmd::Audit>) {
          status = cmd_audit(c.action);
        } else if constexpr (std::is_same_v<T, cmd::Config>) {
          cmd_config();
        } else if constexpr (std::is_same_v<T, cmd::Doctor>) {
          run_doctor(project_dir);
        } else if constexpr (std::is_same_v<T, cmd::Update>) {
          status = cmd_update();
        } else if constexpr (std::is_same_v<T, cmd::Sessions>) {
          cmd_sessions(project_dir);
        } else if constexpr (std::is_same_v<T, cmd::Diff>) {
          cmd_diff(c.reference, project_dir);
        } else if constexpr (std::is_same_v<T, cmd::Permissions>) {
          cmd_permissions(project_dir);
        } else if constexpr (std::is_same_v<T, cmd::Undo>) {
          status = cmd_undo(c.yes, project_dir);
        } else if constexpr (std::is_same_v<T, cmd::Export>) {
          cmd_export(cli.resume, c.path, project_dir);
        } else if constexpr (std::is_same_v<T, cmd::Memory>) {
          status = cmd_memory(c.action, project_dir);
        } else if constexpr (std::is_same_v<T, cmd::Completions>) {
          cmd_completions(c.shell);
        } else {
          // Review, fix, commit and task words land here: they need the agent built later in
          // run_main.
          return std::nullopt;
        }
        std::fflush(stdout);
        return status;
      },
      *cli.subcommand);
}

}  // namespace

// Task words are joined with single spaces, e.g. words fix, the, bug give "fix the bug". Any other
// subcommand, or none, gives no task.
std::optional<std::string> initial_task(const Cli& cli) {
  if (!cli.subcommand) return std::nullopt;
  if (const auto* r = std::get_if<cmd::Review>(&*cli.subcommand)) return build_review_prompt(r->reference);
  if (const auto* f = std::get_if<cmd::Fix>(&*cli.subcommand)) return build_fix_prompt(f->target);
  if (const auto* w = std::get_if<TaskWords>(&*cli.subcommand)) return join(w->words, " ");
  return std::nullopt;
}

Session start_session(const Cli& cli, const fs::path& sessions_dir, const fs::path& project_dir,
                      const Agent& agent, Conversation& conversation) {
  // Without --resume a fresh session. An empty --resume value lets session_to_resume pick one for
  // the project; a non-empty one is loaded by that name.
  if (!cli.resume) return new_session(project_dir, agent.model);
  std::optional<Session> found;
  if (!cli.resume->empty()) {
    try {
      // A load that throws counts as not found, so the run falls back to a new session with the
      // yellow warning below.
      found = load_session(sessions_dir, *cli.resume);
    } catch (const Error&) {
      // Counts as no session found.
    }
  } else {
    found = session_to_resume(sessions_dir, project_dir);
  }
  if (!found) {
    warn("未找到可续跑的会话,已新建。", kYellow);
    return new_session(project_dir, agent.model);
  }
  std::vector<ChatMessage> history = stored_to_chat(found->history);
  // The stored system message is swapped for the conversation's first message, so a resumed run
  // keeps the current prompt. This happens only when the stored history starts with a system
  // message and the conversation has one to give.
  if (!history.empty() && history.front().role == "system" && !conversation.history.empty()) {
    history.front() = conversation.history.front();
  }
  conversation.history = std::move(history);
  conversation.todos = found->todos;
  // The turn count comes from the stored history, before its conversion to chat messages.
  warn("(已续跑会话 " + found->id + " · " + std::to_string(count_user_turns(found->history)) + " 轮 · " +
           found->title + ")",
       kDim);
  return std::move(*found);
}

namespace {

// What the start reads before it makes the agent: the configuration, the
// permission mode and rules (the global ones first), the project's file.
struct Settings {
  // Set from write_config_template's result; the shell receives it through ShellStart.
  bool first_run = false;
  Config config;
  PermissionMode mode = PermissionMode::default_;
  RuleSet rules;
  ProjectFile project;
};

Settings load_settings(const Cli& cli, const fs::path& project_dir) {
  Settings s;
  s.first_run = write_config_template();
  ConfigLoad loaded = load_config_checked();
  if (loaded.problem) warn(global_config_warning(*loaded.problem), kYellow);
  s.config = std::move(loaded.config);
  // The key is kept in `config` only: no child process may inherit it, nor
  // read it from this process's environment block (its memory is closed to
  // other processes from the start).
  erase_env_var("KIV_API_KEY");
  // --model overrides the configured model, and --yes replaces the configured permission mode with
  // yolo.
  if (cli.model) s.config.model = *cli.model;
  s.mode = cli.yes ? PermissionMode::yolo : permission_mode_from_config(s.config.permissions.mode);

  const Permissions& global = s.config.permissions;
  // Global allow, ask and deny rules are built first. The project file adds only ask and deny
  // rules, and the unparsable texts of both steps are gathered so each gets one warning.
  BuiltRuleSet built = build_rule_sets(project_dir.string(), s.mode, global.allow, global.ask, global.deny);
  ProjectFileLoad project_load = load_project_file_checked(project_dir);
  if (project_load.problem) warn(project_file_warning(project_dir, *project_load.problem), kYellow);
  s.project = std::move(project_load.file);
  std::vector<std::string> invalid = std::move(built.invalid);
  for (std::string& text : add_project_rules(built.rules, s.project.permissions.ask, s.project.permissions.deny))
    invalid.push_back(std::move(text));
  for (const std::string& text : invalid) warn("⚠ 无法解析的权限规则,已忽略:" + text);
  s.rules = std::move(built.rules);
  return s;
}

// The MCP servers the user trusts, connected: every one is tried before the
// failures are reported.
McpConnectResult connect_servers(const Cli& cli, const Settings& s, const fs::path& project_dir) {
  // --yes trusts every server for this run and wins over -p. A headless run skips untrusted
  // project servers; an interactive start asks.
  McpTrustMode trust = cli.yes ? McpTrustMode::trust_run : cli.print ? McpTrustMode::skip : McpTrustMode::ask;
  const auto& global = s.config.mcp_servers;
  const auto& local = s.project.mcp.servers;
  McpServers servers = trusted_mcp_servers(merge_mcp_servers(global, local), global, local, project_dir, trust,
                                           mcp_trust_path(), stdin, stdout, stderr);
  // Failures are collected and warned about only after every server has been tried, so one failing
  // server does not stop the others.
  McpConnectResult connected = connect_mcp_servers(servers);
  for (const std::string& failure : connected.failures) warn("⚠ MCP 连接失败:" + failure);
  sort_mcp_tools(connected.registry.tools);
  return connected;
}

Agent make_agent(const Cli& cli, Settings& s, const fs::path& project_dir, std::vector<SkillDoc> skills,
                 McpRegistry mcp) {
  const Config& c = s.config;
  // The rules are moved out of s here, so Settings holds no usable rules afterwards. A missing
  // context window or active-tool limit takes its default.
  Agent agent = agent_new(gateway_new(c.api_base, c.api_key), c.model, std::move(s.rules), open_audit_log(),
                          project_dir.string(), std::move(skills), std::move(mcp),
                          c.context_window.value_or(kDefaultContextWindow));
  agent.max_turns = cli.max_turns;
  agent.weak_model = is_weak_model(agent.model, c.model_tier);
  agent.verify_command = c.verify_command;
  agent.mcp_max_active_tools = c.mcp_max_active_tools.value_or(kDefaultMcpMaxActiveTools);
  return agent;
}

// Whether the run sends a request as soon as it has started: a headless
// run, a commit message, a task given on the command line. The interactive
// shell without one waits for the user first.
bool sends_at_once(const Cli& cli) {
  // A headless run always sends at once, whatever its subcommand.
  if (cli.print) return true;
  if (!cli.subcommand) return false;
  return std::holds_alternative<cmd::Review>(*cli.subcommand) || std::holds_alternative<cmd::Fix>(*cli.subcommand) ||
         std::holds_alternative<cmd::Commit>(*cli.subcommand) || std::holds_alternative<TaskWords>(*cli.subcommand);
}

// With no message words the message stays unset and run_commit gets nothing. The status is always
// 0.
int run_commit_command(const cmd::Commit& commit, const Cli& cli, Agent& agent, bool in_repository) {
  std::optional<std::string> message;
  if (!commit.message.empty()) message = join(commit.message, " ");
  TerminalOutput output(cli.print, false);
  run_commit(message, agent, output, in_repository);
  std::fflush(stdout);
  return 0;
}

// `kiv mcp`: the tools of the servers that connect.
int print_mcp_page(const Cli& cli, const fs::path& project_dir) {
  // Loads its own settings, because run_main returns here before the main preparation runs.
  Settings settings = load_settings(cli, project_dir);
  print_mcp_tools(connect_servers(cli, settings, project_dir).registry.tools);
  return 0;
}

}  // namespace

int run_main(int argc, char** argv) {
  // parse_cli gives either the command line or an exit status to return at once.
  std::variant<Cli, int> parsed = parse_cli(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  Cli& cli = std::get<Cli>(parsed);
  fs::path project_dir = current_dir();

  // Agent-free commands run before anything is read or connected, so they never load settings or
  // start MCP servers.
  if (cli.subcommand)
    if (std::optional<int> status = run_subcommand(cli, project_dir)) return *status;
  if (is_mcp_page(cli)) return print_mcp_page(cli, project_dir);

  // git looks for the repository while the start reads its settings,
  // connects the MCP servers and makes the agent. A run that sends at once
  // loads the HTTP library then too; the shell loads it, and reads git's
  // answer where the layout reader found the repository, while its first
  // prompt waits.
  std::optional<Settings> settings;
  std::optional<Agent> made;
  std::optional<Conversation> started;
  // The callback's work overlaps with git's lookup. GitLookup::now is used when a request goes out
  // at once; otherwise the lookup is deferred.
  std::optional<fs::path> repo_root = git_toplevel(project_dir, [&] {
    settings = load_settings(cli, project_dir);
    std::vector<SkillDoc> skills = discover_skills(project_dir);
    McpConnectResult connected = connect_servers(cli, *settings, project_dir);
    made = make_agent(cli, *settings, project_dir, std::move(skills), std::move(connected.registry));
    started = new_conversation(build_system_prompt(project_dir, made->skills, made->weak_model));
    // Only runs that send at once warm the gateway here.
    if (sends_at_once(cli)) gateway_warm_up(made->gateway);
  }, sends_at_once(cli) ? GitLookup::now : GitLookup::deferred);
  // Both are dereferenced on the assumption that git_toplevel has run the callback.
  Agent& agent = *made;
  Conversation& conversation = *started;

  // A commit run returns before any session is made, so it saves no session.
  if (const auto* commit = cli.subcommand ? std::get_if<cmd::Commit>(&*cli.subcommand) : nullptr)
    return run_commit_command(*commit, cli, agent, repo_root.has_value());

  fs::path sessions = sessions_dir();
  Session session = start_session(cli, sessions, project_dir, agent, conversation);
  std::optional<std::string> task = initial_task(cli);

  if (cli.print) {
    // The run holds references only; every referenced object lives in this frame until
    // run_headless returns.
    HeadlessRun run{cli, agent, conversation, repo_root, sessions, session};
    return run_headless(run, task);
  }

  TerminalOutput output;
  // The shell starts with no voice engine.
  std::optional<VoiceEngine> voice;
  // The shell gets the config and mode from Settings; its rules were already moved into the agent.
  ShellState state{agent, conversation, session, sessions, output, repo_root, project_dir, settings->config,
                   settings->mode, voice};
  run_interactive(state, ShellStart{settings->first_run, task, cli.plan});
  std::fflush(stdout);
  return 0;
}

}  // namespace kiv::cli
