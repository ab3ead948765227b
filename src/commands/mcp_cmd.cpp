/*
 * Handles the mcp subcommands. cmd_mcp builds the rule set from the global permissions plus the
 * project's ask and deny rules, opens the audit log, and dispatches to add, import or remove.
 * Adding and importing both pass confirm_mcp_add, which consults the policy before any prompt, so
 * a deny rule refuses a server without asking anyone. Refusals, rejections, additions, failed
 * writes and removals are appended to the audit log. Environment values are kept out of messages:
 * imports list only keys, and a bad --env text is masked.
 */
#include "commands/mcp_cmd.h"

#include <cerrno>
#include <cstdlib>

#include "base/error.h"
#include "base/escape.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "commands/page_io.h"
#include "config/config.h"
#include "config/mcp_entries.h"
#include "config/mcp_import.h"
#include "agent/approval_box.h"
#include "trust/decision.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

// An "--env" text as it may appear in a message: the value after the first
// "=" is never shown, and a text without "=" (perhaps a value given without
// its key) is masked.
std::string shown_env_text(std::string_view text) {
  // For example, "TOKEN=abc" shows as "TOKEN=***", "TOKEN=" stays as it is, and "abc" is passed
  // whole to mask_secret.
  size_t eq = text.find('=');
  if (eq == std::string_view::npos) return escape_control_chars(mask_secret(text));
  std::string out = escape_control_chars(text.substr(0, eq + 1));
  if (eq + 1 < text.size()) out += "***";
  return out;
}

std::pair<std::string, std::string> parse_env_pair(std::string_view text) {
  size_t eq = text.find('=');
  if (eq == std::string_view::npos)
    throw Error("--env 需要 KEY=VAL 格式(收到「" + shown_env_text(text) + "」)");
  // Only the key is trimmed; the value keeps its spaces. Only the first '=' splits, so A=b=c gives
  // key A and value b=c.
  std::string_view key = utf8::trim(text.substr(0, eq));
  if (key.empty()) throw Error("--env 的键不能为空(收到「" + shown_env_text(text) + "」)");
  return {std::string(key), std::string(text.substr(eq + 1))};
}

std::string read_import_file(const std::string& path) {
  return with_context("读取 " + path + " 失败", [&] { return read_mcp_import_file(path); });
}

int usage_failure(const std::string& message) {
  // Flushes stdout before writing to stderr, so the error line follows what was already printed.
  // The function returns 2.
  std::fflush(stdout);
  put(stderr, "✗ " + message + "\n");
  return 2;
}

std::string escaped_args(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) {
    if (!out.empty()) out += ' ';
    out += escape_control_chars(a);
  }
  return out;
}

int mcp_add(const actions::McpAdd& add, const Config& config, const RuleSet& rules, AuditLog& audit) {
  EnvPairs env;
  try {
    env = parse_env_pairs(add.env);
  } catch (const Error& e) {
    return usage_failure(e.message());
  }
  // A global server with the same name gets only a warning; confirming replaces its configuration.
  if (config.mcp_servers.contains(add.name))
    put(stdout, "⚠ 全局已存在同名服务器「" + escape_control_chars(add.name) + "」,继续将覆盖其配置。\n");
  // headless is false here, so the person at the terminal is asked through stdin.
  if (!confirm_mcp_add(add.name, rules, audit, false, stdin, stdout, stderr)) {
    put(stdout, "已取消,未修改配置。\n");
    return 0;
  }
  // The audit entry comes after the write, so if add_mcp_server throws, no "added" entry is
  // appended.
  add_mcp_server(add.name, add.command, add.args, env);
  append_audit_entry(audit, "mcp-config", add.name, "added", "确认后新增 MCP server", "", std::nullopt);
  put(stdout, "✓ 已写入 " + global_config_path().string() + "\n");
  put(stdout, "下次启动 kiv 时连接生效(已记入本地审计链)。\n");
  return 0;
}

void mcp_remove(const actions::McpRemove& remove, AuditLog& audit) {
  std::string name = escape_control_chars(remove.name);
  // Removal is confirmed with a plain yes/no, and the permission policy is not consulted.
  if (!ask_yes_no("确认从全局配置移除 MCP 服务器「" + name + "」?(收紧信任面) [y]是 [N]否 › ", stdin,
                         stdout)) {
    put(stdout, "已取消。\n");
    return;
  }
  // False when the name is not in the global configuration; the project's kiv.toml is never
  // changed here.
  if (remove_mcp_server(remove.name)) {
    append_audit_entry(audit, "mcp-config", remove.name, "removed", "用户移除全局 MCP 服务器", "", std::nullopt);
    put(stdout, "✓ 已移除「" + name + "」;下次启动生效。\n");
  } else {
    put(stdout, "(全局配置中没有「" + name + "」;项目级 kiv.toml 需手动编辑)\n");
  }
}

int mcp_import(const actions::McpImport& import, const RuleSet& rules, AuditLog& audit) {
  // A failed read throws with the path as context and is not caught here; only a parse failure
  // below becomes a usage failure.
  std::string text = read_import_file(import.path);
  McpImport found;
  try {
    found = import_mcp_servers_json(text);
  } catch (const Error& e) {
    return usage_failure(e.full_text());
  }
  size_t written = import_mcp_json(found, rules, audit, false, stdin, stdout, stderr);
  // Shows the number written over the number parsed. For example, 2/3 means one of three was
  // denied, declined or failed to write; entries skipped during parsing are not in the count.
  put(stdout, "\n导入完成:" + std::to_string(written) + "/" + std::to_string(found.imported.size()) +
                         " 个 server 已写入 " + global_config_path().string() + "(下次启动 kiv 时连接生效)。\n");
  return 0;
}

}  // namespace

int cmd_mcp(const actions::McpAction& action, const fs::path& project_dir) {
  Config config = load_config();
  // Global rules first, then the project's ask and deny rules added on top. The result of
  // add_project_rules is ignored.
  RuleSet rules = build_rule_sets(project_dir.string(), permission_mode_from_config(config.permissions.mode),
                                  config.permissions.allow, config.permissions.ask, config.permissions.deny)
                      .rules;
  Permissions project = load_project_permissions(project_dir);
  (void)add_project_rules(rules, project.ask, project.deny);
  AuditLog audit = open_audit_log();

  // Each action kind is tried in turn. A remove, or an action of no listed kind, returns 0.
  if (const auto* add = std::get_if<actions::McpAdd>(&action)) return mcp_add(*add, config, rules, audit);
  if (const auto* import = std::get_if<actions::McpImport>(&action)) return mcp_import(*import, rules, audit);
  if (const auto* remove = std::get_if<actions::McpRemove>(&action)) mcp_remove(*remove, audit);
  return 0;
}

std::vector<std::pair<std::string, std::string>> parse_env_pairs(const std::vector<std::string>& texts) {
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(texts.size());
  for (const std::string& text : texts) pairs.push_back(parse_env_pair(text));
  return pairs;
}

bool confirm_mcp_add(std::string_view name, const RuleSet& rules, AuditLog& audit, bool headless, std::FILE* in,
                     std::FILE* out, std::FILE* err) {
  std::string shown = escape_control_chars(name);
  // The server is checked as the mcp action text "<name>:*".
  PermissionDecision decision = decide_permission(rules, ActionKind::mcp, std::string(name) + ":*");
  // A deny is final: it is recorded, reported on err, and no prompt is shown.
  if (decision.verdict == Verdict::deny) {
    append_audit_entry(audit, "mcp-config", name, "denied", decision.reason, "", std::nullopt);
    std::fflush(out);
    put(err, "\x1b[2m✗ 被权限策略拒绝新增「" + shown + "」:" + escape_control_chars(decision.reason) +
                        "\x1b[0m\n");
    return false;
  }
  // Any verdict other than deny, allow included, still goes to ask_approval, so a person always
  // confirms a new server.
  ApprovalAnswer answer =
      ask_approval(headless, "新增 MCP 服务器「" + shown + "」(将扩大可调用的工具与信任面)",
                   decision.reason + "(新增服务器一律需人工确认)", {}, in, out, err);
  // Only an answer of no refuses; any other answer lets the add go ahead.
  if (answer == ApprovalAnswer::no) {
    append_audit_entry(audit, "mcp-config", name, "rejected", "用户拒绝", "", std::nullopt);
    return false;
  }
  return true;
}

size_t import_mcp_json(const McpImport& found, const RuleSet& rules, AuditLog& audit, bool headless, std::FILE* in,
                       std::FILE* out, std::FILE* err) {
  // Entries skipped while parsing are listed with their reasons before any prompt.
  for (const SkippedServer& s : found.skipped)
    put(out, "· 跳过「" + escape_control_chars(s.name) + "」:" + s.reason + "\n");
  // Loaded once before the loop, only to warn about names already in the global file.
  Config config = load_config();
  size_t written = 0;
  for (const ImportedServer& server : found.imported) {
    std::string name = escape_control_chars(server.name);
    std::string line = "\n发现 MCP server「" + name + "」:" + escape_control_chars(server.command) + " " +
                       escaped_args(server.args);
    if (!server.env.empty()) {
      // Only the keys: the values are secrets more often than not.
      std::string keys;
      for (const auto& [key, value] : server.env) {
        if (!keys.empty()) keys += ", ";
        keys += escape_control_chars(key);
      }
      line += " · env: " + keys;
    }
    put(out, line + "\n");
    // The warning comes before the confirmation, so the person can see what confirming will
    // replace.
    if (config.mcp_servers.contains(server.name))
      put(out, "⚠ 全局已存在同名「" + name + "」,继续将覆盖其配置。\n");
    if (!confirm_mcp_add(server.name, rules, audit, headless, in, out, err)) {
      put(out, "已跳过「" + name + "」\n");
      continue;
    }
    // A failed write is recorded and reported, and the loop goes on to the next server.
    try {
      add_mcp_server(server.name, server.command, server.args, server.env);
    } catch (const Error& e) {
      append_audit_entry(audit, "mcp-config", server.name, "add-failed", e.full_text(), "", std::nullopt);
      std::fflush(out);
      put(err, "✗ 写入「" + name + "」失败:" + escape_control_chars(e.full_text()) + "\n");
      continue;
    }
    append_audit_entry(audit, "mcp-config", server.name, "added", "确认后导入 MCP server", "", std::nullopt);
    put(out, "✓ 已导入「" + name + "」\n");
    // Counts only servers actually written, which is the number shown in the summary line.
    ++written;
  }
  return written;
}

}  // namespace kiv
