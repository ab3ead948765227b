#include "cli/main_path.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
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

fs::path current_dir() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return fs::path(buf.data());
    if (errno != ERANGE) throw Error::from_errno(errno);
    buf.resize(buf.size() * 2);
  }
}

bool is_mcp_page(const Cli& cli) {
  if (!cli.subcommand) return false;
  const auto* mcp = std::get_if<cmd::Mcp>(&*cli.subcommand);
  return mcp != nullptr && (!mcp->action || std::holds_alternative<McpList>(*mcp->action));
}

// Runs a subcommand that needs no agent and gives its exit status. None
// when the command takes the main path (review, fix, commit, mcp without an
// action or with list, free task words).
std::optional<int> run_subcommand(const Cli& cli, const fs::path& project_dir) {
  return std::visit(
      [&](const auto& c) -> std::optional<int> {
        using T = std::decay_t<decltype(c)>;
        int status = 0;
        if constexpr (std::is_same_v<T, cmd::Init>) {
          init_project(project_dir);
        } else if constexpr (std::is_same_v<T, cmd::Checkpoint>) {
          status = cmd_checkpoint(c.action, project_dir);
        } else if constexpr (std::is_same_v<T, cmd::Mcp>) {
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
          return std::nullopt;
        }
        std::fflush(stdout);
        return status;
      },
      *cli.subcommand);
}

}  // namespace

std::optional<std::string> initial_task(const Cli& cli) {
  if (!cli.subcommand) return std::nullopt;
  if (const auto* r = std::get_if<cmd::Review>(&*cli.subcommand)) return build_review_prompt(r->reference);
  if (const auto* f = std::get_if<cmd::Fix>(&*cli.subcommand)) return build_fix_prompt(f->target);
  if (const auto* w = std::get_if<TaskWords>(&*cli.subcommand)) return join(w->words, " ");
  return std::nullopt;
}

Session start_session(const Cli& cli, const fs::path& sessions_dir, const fs::path& project_dir,
                      const Agent& agent, Conversation& conversation) {
  if (!cli.resume) return new_session(project_dir, agent.model);
  std::optional<Session> found;
  if (!cli.resume->empty()) {
    try {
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
  if (!history.empty() && history.front().role == "system" && !conversation.history.empty()) {
    history.front() = conversation.history.front();
  }
  conversation.history = std::move(history);
  conversation.todos = found->todos;
  warn("(已续跑会话 " + found->id + " · " + std::to_string(count_user_turns(found->history)) + " 轮 · " +
           found->title + ")",
       kDim);
  return std::move(*found);
}

int run_main(int argc, char** argv) {
  std::variant<Cli, int> parsed = parse_cli(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  Cli& cli = std::get<Cli>(parsed);
  fs::path project_dir = current_dir();

  if (cli.subcommand)
    if (std::optional<int> status = run_subcommand(cli, project_dir)) return *status;

  // Configuration.
  bool first_run = write_config_template();
  ConfigLoad loaded_config = load_config_checked();
  if (loaded_config.problem) warn(global_config_warning(*loaded_config.problem), kYellow);
  Config config = std::move(loaded_config.config);
  // The key is kept in `config` only: no child process may inherit it, nor
  // read it from this process's environment block (its memory is closed to
  // other processes from the start).
  erase_env_var("KIV_API_KEY");
  if (cli.model) config.model = *cli.model;
  PermissionMode mode = cli.yes ? PermissionMode::yolo : permission_mode_from_config(config.permissions.mode);

  // Permission rules, the global ones first.
  BuiltRuleSet built = build_rule_sets(project_dir.string(), mode, config.permissions.allow,
                                       config.permissions.ask, config.permissions.deny);
  ProjectFileLoad project_load = load_project_file_checked(project_dir);
  if (project_load.problem) warn(project_file_warning(project_dir, *project_load.problem), kYellow);
  ProjectFile& project = project_load.file;
  std::vector<std::string> invalid = std::move(built.invalid);
  for (std::string& text : add_project_rules(built.rules, project.permissions.ask, project.permissions.deny))
    invalid.push_back(std::move(text));
  for (const std::string& text : invalid) warn("⚠ 无法解析的权限规则,已忽略:" + text);

  std::vector<SkillDoc> skills = discover_skills(project_dir);

  // MCP servers: every one is tried before the failures are reported.
  McpTrustMode trust = cli.yes ? McpTrustMode::trust_run : cli.print ? McpTrustMode::skip : McpTrustMode::ask;
  McpServers servers = trusted_mcp_servers(merge_mcp_servers(config.mcp_servers, project.mcp.servers),
                                           config.mcp_servers,
                                           project.mcp.servers, project_dir, trust, mcp_trust_path(),
                                           stdin, stdout, stderr);
  McpConnectResult connected = connect_mcp_servers(servers);
  for (const std::string& failure : connected.failures) warn("⚠ MCP 连接失败:" + failure);
  sort_mcp_tools(connected.registry.tools);

  if (is_mcp_page(cli)) {
    print_mcp_tools(connected.registry.tools);
    return 0;
  }

  // The agent.
  Gateway gateway = gateway_new(config.api_base, config.api_key);
  AuditLog audit = open_audit_log();
  Agent agent = agent_new(std::move(gateway), config.model, std::move(built.rules), std::move(audit),
                          project_dir.string(), std::move(skills), std::move(connected.registry),
                          config.context_window.value_or(kDefaultContextWindow));
  agent.max_turns = cli.max_turns;
  agent.weak_model = is_weak_model(agent.model, config.model_tier);
  agent.verify_command = config.verify_command;
  agent.mcp_max_active_tools = config.mcp_max_active_tools.value_or(kDefaultMcpMaxActiveTools);
  Conversation conversation =
      new_conversation(build_system_prompt(project_dir, agent.skills, agent.weak_model));

  // The HTTP library is loaded while git looks for the repository.
  std::optional<fs::path> repo_root = git_toplevel(project_dir, [&agent] { gateway_warm_up(agent.gateway); });

  if (const auto* commit = cli.subcommand ? std::get_if<cmd::Commit>(&*cli.subcommand) : nullptr) {
    std::optional<std::string> message;
    if (!commit->message.empty()) message = join(commit->message, " ");
    TerminalOutput output(cli.print, false);
    run_commit(message, agent, output, repo_root.has_value());
    std::fflush(stdout);
    return 0;
  }

  fs::path sessions = sessions_dir();
  Session session = start_session(cli, sessions, project_dir, agent, conversation);
  std::optional<std::string> task = initial_task(cli);

  if (cli.print) {
    HeadlessRun run{cli, agent, conversation, repo_root, sessions, session};
    return run_headless(run, task);
  }

  TerminalOutput output;
  std::optional<VoiceEngine> voice;
  ShellState state{agent, conversation, session, sessions, output, repo_root, project_dir, config, mode, voice};
  run_interactive(state, ShellStart{first_run, task, cli.plan});
  std::fflush(stdout);
  return 0;
}

}  // namespace kiv::cli
