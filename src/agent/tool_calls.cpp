#include "agent/tool_calls.h"

#include <algorithm>
#include <exception>
#include <initializer_list>
#include <optional>
#include <utility>
#include <variant>

#include "agent/own_tools.h"
#include "agent/subagent.h"
#include "base/error.h"
#include "base/json.h"
#include "base/process.h"
#include "base/utf8.h"
#include "context/compact.h"
#include "gateway/gateway.h"
#include "mcp/registry.h"
#include "sandbox/sandbox.h"
#include "tools/builtin_tools.h"
#include "tools/shell.h"
#include "store/audit_log.h"
#include "trust/decision.h"
#include "trust/rules.h"
#include "trust/sh/bash_split.h"

namespace kiv {

namespace {

constexpr size_t kSummaryChars = 180;
constexpr uint32_t kRepeatLimit = 3;

// Said to the model, as a system reminder on a line of its own, when one
// command keeps giving the same result.
constexpr std::string_view kRepeatReminderText =
    "注意:这条命令已连续多次得到完全相同的结果,没有任何进展。别再原样重复——"
    "换一种方法解决,或停下把当前情况和已试过的办法告诉用户。";

ApprovalAnswer ask(AgentOutput& output, const std::string& label, const PermissionDecision& d,
                   bool with_segments) {
  return output.request_approval(label, d.reason,
                                 with_segments ? d.segments : std::vector<SegmentVerdict>{});
}

std::string builtin_call(Agent& agent, std::vector<TodoItem>& todos, AgentOutput& output,
                         const ToolCall& call) {
  const std::string& name = call.function.name;
  BuiltinToolCall parsed;
  try {
    parsed = parse_tool_call(name, call.function.arguments);
  } catch (const Error& e) {
    return "错误: " + e.full_text();
  }
  PermissionAction action = tool_call_action(parsed);
  std::string_view kind = action_kind_name(action.kind);
  // The grep tool reads every file below its path.
  PermissionDecision decision = std::holds_alternative<GrepCall>(parsed)
                                    ? decide_search(agent.rules, action.target)
                                    : decide_permission(agent.rules, action.kind, action.target);
  // What runs unasked because it only reads (or edits inside the project)
  // is held to that by the kernel; what the user chose runs as chosen.
  Containment how = Containment::none;
  if (decision.verdict == Verdict::allow && decision.contained)
    how = decision.reads_work_tree ? Containment::read_work_tree : Containment::read_only;
  if (how == Containment::read_only && path_leads_out(parsed, agent.project_dir)) {
    // A link or ".." leads out of the project: the ask of a path outside.
    decision = PermissionDecision{};
    decision.verdict = Verdict::ask;
    decision.reason = action.kind == ActionKind::read ? "项目外读取,询问" : "项目外编辑,询问";
    how = Containment::none;
  }

  std::string_view tier = "allow";
  if (decision.verdict == Verdict::deny) {
    append_audit_entry(agent.audit, kind, action.target, "deny", decision.reason, "deny",
                       std::nullopt);
    return "操作被权限策略拒绝:" + decision.reason + "。不要重试同样的调用。";
  }
  // Only what cannot write the work tree runs before the task's checkpoint
  // is made: the built-in readers (they write nothing) and lines the
  // kernel holds to reading. What the user is asked about waits for it too.
  const bool cannot_write = action.kind == ActionKind::read ||
                            (action.kind == ActionKind::bash && how != Containment::none && sandbox::in_force());
  if (decision.verdict == Verdict::ask || !cannot_write) output.before_change();
  if (decision.verdict == Verdict::ask) {
    tier = "ask";
    switch (ask(output, action.label, decision, true)) {
      case ApprovalAnswer::yes:
        break;
      case ApprovalAnswer::always:
        if (CommandScope scope = command_scope(action.kind, action.target); !scope.text.empty())
          add_rule_for_action(agent.rules, action.kind, scope.text, scope.whole);
        break;
      case ApprovalAnswer::no:
        append_audit_entry(agent.audit, kind, action.target, "rejected", "用户拒绝", "ask",
                           std::nullopt);
        return "用户拒绝了本次操作。请换一种方式,或询问用户意图。";
    }
  }

  output.tool_record(tier, kind, name, action.target);
  output.notice("⚙ " + action.label);

  if (const auto* bash = std::get_if<BashCall>(&parsed)) {
    // A Ctrl-C stops the command; its record is written before it ends us.
    InterruptHold hold;
    ShellResult r = run_shell_command(bash->timeout_secs, agent.project_dir, bash->command, ShellInput::none, how,
                                      decision.grants);
    append_audit_entry(agent.audit, "bash", action.target, "allow", decision.reason, tier,
                       r.exit_code);
    return std::move(r.text);
  }
  append_audit_entry(agent.audit, kind, action.target, "allow", decision.reason, tier,
                     std::nullopt);
  std::string result = execute_builtin_tool(std::move(parsed), agent.project_dir, todos, how);
  if (action.kind == ActionKind::edit && !utf8::trim_start(result).starts_with("错误"))
    agent.files_changed = true;
  return result;
}

std::string mcp_call(Agent& agent, AgentOutput& output, const ToolCall& call) {
  const std::string& name = call.function.name;
  // Server and tool names may themselves hold "__": compare full names.
  const McpTool* tool = nullptr;
  for (const McpTool& t : agent.mcp.tools) {
    if (t.full_name() == name) {
      tool = &t;
      break;
    }
  }
  if (!tool) return "错误: 未知 MCP 工具 " + name;

  std::string target = tool->server + ":" + tool->name;
  std::string label = "MCP 调用 " + name;
  PermissionDecision decision = decide_permission(agent.rules, ActionKind::mcp, target);
  // A server may change anything: it waits for the task's checkpoint.
  if (decision.verdict != Verdict::deny) output.before_change();
  std::string_view tier = "allow";
  if (decision.verdict == Verdict::deny) {
    append_audit_entry(agent.audit, "mcp", target, "deny", decision.reason, "deny", std::nullopt);
    return "MCP 调用被权限策略拒绝:" + decision.reason + "。";
  }
  if (decision.verdict == Verdict::ask) {
    tier = "ask";
    switch (ask(output, label, decision, false)) {
      case ApprovalAnswer::yes:
        break;
      case ApprovalAnswer::always:
        add_rule_for_action(agent.rules, ActionKind::mcp, target);
        break;
      case ApprovalAnswer::no:
        append_audit_entry(agent.audit, "mcp", target, "rejected", "用户拒绝", "ask",
                           std::nullopt);
        return "用户拒绝了本次 MCP 调用。";
    }
  }
  append_audit_entry(agent.audit, "mcp", target, "allow", decision.reason, tier, std::nullopt);
  output.tool_record(tier, "mcp", name, target);
  output.notice("⚙ " + label);

  json args = json::object();
  try {
    args = parse_json(utf8::trim(call.function.arguments));
  } catch (const std::exception&) {
    args = json::object();
  }
  try {
    return mcp_call_tool(agent.mcp, tool->server, tool->name, args);
  } catch (const Error& e) {
    return "MCP 调用失败: " + e.full_text();
  } catch (const std::exception& e) {
    return std::string("MCP 调用失败: ") + e.what();
  }
}

}  // namespace

namespace {

// How an interpreter reads its words: letters giving code on the line,
// letters taking the next word as their value, letters naming a module
// that runs (its name is the next word).
struct Interpreter {
  std::string_view code, values, module;
};

std::optional<Interpreter> interpreter(std::string_view program) {
  if (program == "sh" || program == "bash" || program == "dash" || program == "zsh" || program == "ksh" ||
      program == "ash" || program == "mksh" || program == "fish")
    return Interpreter{"c", "oO", ""};
  if (program.starts_with("python") || program.starts_with("pypy")) return Interpreter{"c", "WXQ", "m"};
  if (program == "perl") return Interpreter{"eEMm", "I", ""};
  if (program == "ruby") return Interpreter{"e", "rICE", ""};
  if (program == "node" || program == "nodejs") return Interpreter{"ep", "rC", ""};
  if (program == "php") return Interpreter{"rBRE", "cdzt", ""};
  if (program == "lua" || program == "luajit" || program == "Rscript") return Interpreter{"e", "l", ""};
  return std::nullopt;
}

bool is_package_runner(std::string_view program) {
  for (std::string_view r : {"npm", "pnpm", "yarn", "npx", "pnpx", "bun", "bunx", "deno", "uv", "uvx", "poetry",
                             "pipenv", "pdm", "hatch", "go"})
    if (program == r) return true;
  return false;
}

std::string joined(const std::vector<std::string_view>& words, size_t count) {
  std::string out;
  for (size_t i = 0; i < count && i < words.size(); ++i) {
    if (i) out += ' ';
    out += words[i];
  }
  return out;
}

bool is_option_word(std::string_view w) { return w.size() > 1 && w[0] == '-'; }

// Options of the runners known to take no value.
bool is_flag_option(std::string_view w) {
  if (w.starts_with("--no-")) return true;
  for (std::string_view f : {"-y", "--yes", "-s", "--silent", "-q", "--quiet", "-g", "--global", "--force", "-v",
                             "--verbose", "--save-dev", "--save-exact", "--paginate", "--no-pager", "--recursive",
                             "--json", "--offline", "--frozen", "--locked", "--ignore-scripts", "--dry-run",
                             "--if-present", "--bare", "--frozen-lockfile", "--prod", "--production", "--workspaces"})
    if (w == f) return true;
  return false;
}

// The index of the first word from `i` on that is not an option, skipping
// each option with its value: an option followed by a word that is no
// option and that the option may take ("--prefix web") takes it, unless it
// is known to take none. A scope reaching past such a word is never wider
// than the command approved.
size_t after_options(const std::vector<std::string_view>& words, size_t i, bool make) {
  while (i < words.size() && (is_option_word(words[i]) || (make && words[i].find('=') != std::string_view::npos))) {
    std::string_view w = words[i];
    bool may_take = is_option_word(w) && w.find('=') == std::string_view::npos && !is_flag_option(w) &&
                    i + 1 < words.size() && !is_option_word(words[i + 1]);
    i += may_take ? 2 : 1;
  }
  return i;
}

// The words naming what an interpreter runs: up to its script, or its
// module; the whole command for code on the line; nothing for a program
// read from standard input.
std::string interpreter_scope(const Interpreter& in, const std::vector<std::string_view>& words, bool& whole) {
  for (size_t i = 1; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (w == "--") return i + 1 < words.size() ? joined(words, i + 2) : "";
    if (!is_option_word(w)) return joined(words, i + 1);
    if (w.starts_with("--")) {
      if (w.starts_with("--eval") || w.starts_with("--print") || w.starts_with("--command")) {
        whole = true;
        return joined(words, words.size());
      }
      continue;
    }
    for (size_t k = 1; k < w.size(); ++k) {
      if (in.code.find(w[k]) != std::string_view::npos) {
        whole = true;
        return joined(words, words.size());
      }
      if (in.module.find(w[k]) != std::string_view::npos) return joined(words, k + 1 < w.size() ? i + 1 : i + 2);
      if (in.values.find(w[k]) != std::string_view::npos) {
        if (k + 1 == w.size()) ++i;
        break;
      }
    }
  }
  return "";
}

// The words naming what a package runner or make runs: up to its
// subcommand or target, and the script or package a "run", "exec" or "x"
// subcommand names.
std::string runner_scope(const std::vector<std::string_view>& words, bool make) {
  size_t i = after_options(words, 1, make);
  if (i >= words.size()) return joined(words, words.size());
  std::string_view sub = words[i];
  if (!make && (sub == "run" || sub == "run-script" || sub == "exec" || sub == "x" || sub == "dlx" ||
                sub == "task")) {
    size_t j = after_options(words, i + 1, false);
    return joined(words, std::min(j + 1, words.size()));
  }
  // Subcommands that read or write by their verb ("npm pkg get", "npm
  // config set"): up to the verb, so that reading never grants writing.
  if (!make && (sub == "pkg" || sub == "config" || sub == "c")) {
    size_t j = after_options(words, i + 1, false);
    return joined(words, std::min(j + 1, words.size()));
  }
  return joined(words, i + 1);
}

// The words up to a word that makes the command only read ("git config
// --get", "patch --dry-run"), from `from` on; nothing when there is none.
std::optional<std::string> read_only_scope(const std::vector<std::string_view>& words, size_t from,
                                           std::initializer_list<std::string_view> readers) {
  for (size_t i = from; i < words.size(); ++i)
    for (auto r : readers)
      if (words[i] == r || (r.starts_with("--") && words[i].starts_with(std::string(r) + "=")))
        return joined(words, i + 1);
  return std::nullopt;
}

// git, cargo and docker: up to the subcommand, after the global options
// with their values; docker's run, exec and create run a command of the
// line's choosing in a container: the whole command.
std::string subcommand_scope(const std::vector<std::string_view>& words, bool& whole) {
  size_t i = 1;
  if (words[0] == "cargo" && i < words.size() && words[i].starts_with("+")) ++i;  // the toolchain
  i = after_options(words, i, false);
  if (i >= words.size()) return joined(words, words.size());
  if (words[0] == "docker") {
    // A group of commands ("compose", "container", "image" ...) and the
    // command of the group.
    for (std::string_view group : {"compose", "container", "image", "network", "volume", "system", "builder",
                                   "buildx", "context", "plugin", "swarm", "service", "stack", "secret", "config",
                                   "node", "trust", "manifest"})
      if (words[i] == group) {
        i = after_options(words, i + 1, false);
        break;
      }
    if (i >= words.size()) return joined(words, words.size());
    if (words[i] == "run" || words[i] == "exec" || words[i] == "create") {
      whole = true;
      return joined(words, words.size());
    }
  }
  // git config reading a key: only the reading form.
  if (words[0] == "git" && words[i] == "config")
    if (auto read = read_only_scope(words, i + 1,
                                    {"--get", "--get-all", "--get-regexp", "--get-urlmatch", "--get-color",
                                     "--get-colorbool", "--list", "-l", "get", "list"}))
      return *read;
  return joined(words, i + 1);
}

// A whole command as the rules match it: its words with quotes removed (a
// quoted word keeps its spaces) joined by one blank, when the line reads
// plainly: one command, no assignments or redirections, every word known as
// written. Empty otherwise: no rule could match it.
std::string whole_command_text(std::string_view target) {
  std::optional<std::vector<sh::CommandSegment>> segs = sh::split_bash_command(target);
  if (!segs || segs->size() != 1) return "";
  const sh::CommandSegment& seg = segs->front();
  if (seg.assignments || seg.redirected) return "";
  std::string out;
  for (const sh::ShellWord& w : seg.words) {
    if (!w.known || !w.shown) return "";
    if (!out.empty()) out += ' ';
    out += w.text;
  }
  return out;
}

}  // namespace

namespace {

CommandScope scope_of_words(const std::vector<std::string_view>& words) {
  CommandScope scope;
  if (words.size() >= 2 && (words[0] == "git" || words[0] == "cargo" || words[0] == "docker")) {
    scope.text = subcommand_scope(words, scope.whole);
    return scope;
  }
  std::string_view program = words[0].substr(words[0].rfind('/') + 1);
  // sqlite3 runs the SQL and dot-commands of its words like code on the
  // line; without them it reads its commands from standard input.
  if (program == "sqlite3" || program == "sqlite") {
    size_t db = after_options(words, 1, false);
    if (db + 1 < words.size()) return {joined(words, words.size()), true};
    return {};
  }
  if (auto in = interpreter(program)) {
    scope.text = interpreter_scope(*in, words, scope.whole);
    return scope;
  }
  if (program == "make" || program == "gmake") return {runner_scope(words, true)};
  // A patch only tried: that form alone.
  if (program == "patch")
    if (auto read = read_only_scope(words, 1, {"--dry-run"})) return {*read};
  if (is_package_runner(program)) return {runner_scope(words, false)};
  return {std::string(words[0])};
}

}  // namespace

CommandScope command_scope(ActionKind kind, std::string_view target) {
  if (kind != ActionKind::bash) return {std::string(target)};
  std::vector<std::string_view> words = utf8::split_white_space(target);
  if (words.empty()) return {std::string(target)};
  CommandScope scope = scope_of_words(words);
  // A rule for the whole command matches the words as the line reads them.
  if (scope.whole) scope.text = whole_command_text(target);
  return scope;
}

bool plan_mode_allows(std::string_view tool_name) {
  return tool_name == "read_file" || tool_name == "grep" || tool_name == "list_dir" ||
         tool_name == "skill" || tool_name == "remember";
}

std::string plan_mode_refusal(std::string_view tool_name) {
  return "错误: 计划模式下不可用工具 " + std::string(tool_name) +
         "(只读阶段仅可用 read_file、grep、list_dir、skill;改动一律留到执行阶段)";
}

std::string tool_call_result(Agent& agent, std::vector<TodoItem>& todos, bool is_subagent,
                             AgentOutput& output, const ToolCall& call) {
  const std::string& name = call.function.name;
  try {
    // A plan-mode run stays read-only whatever the model calls: refused
    // calls are neither rated, announced, recorded nor run.
    if (agent.plan_mode && !plan_mode_allows(name)) return plan_mode_refusal(name);
    if (name == "task") return run_subagent(agent, call.function.arguments, is_subagent, output);
    if (name == "skill") return run_skill_tool(agent, call.function.arguments, output);
    if (name == "remember") {
      // It writes the project's memory file.
      output.before_change();
      return run_remember_tool(agent, call.function.arguments, output);
    }
    if (name.starts_with("mcp__")) return mcp_call(agent, output, call);
    return builtin_call(agent, todos, output, call);
  } catch (const Error& e) {
    return "错误: " + e.full_text();
  } catch (const std::exception& e) {
    return std::string("错误: ") + e.what();
  }
}

void handle_tool_call(Agent& agent, std::vector<ChatMessage>& history, std::vector<TodoItem>& todos,
                      bool is_subagent, AgentOutput& output, LoopState& state,
                      const ToolCall& call) {
  std::string result = tool_call_result(agent, todos, is_subagent, output, call);

  std::string summary = flatten_newlines(utf8::take_chars(result, kSummaryChars));
  if (utf8::char_count(result) > kSummaryChars) summary += "…";
  state.last_output = std::move(summary);

  if (agent.weak_model) {
    std::string key = call.function.name + "\x01" + call.function.arguments;
    uint64_t h = hash_str(result);
    RepeatEntry& entry = state.repeats[key];
    if (entry.hash == h) {
      if (++entry.count >= kRepeatLimit) {
        result += '\n';
        result += marked(kSystemReminderMarker, kRepeatReminderText);
        output.notice("(检测到同一命令重复多次无进展,已提示模型换方法)");
        entry.count = 0;
      }
    } else {
      entry.hash = h;
      entry.count = 1;
    }
  }
  history.push_back(tool_message(call.id, std::move(result)));
}

}  // namespace kiv
