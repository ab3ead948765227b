/*
 * Handles the shell's "/mcp" subcommands. repl_mcp splits the argument text into white-space
 * separated words and passes the list, subcommand word first, to list, add, remove or import. The
 * editing paths ask the user before writing the global configuration, audit each successful
 * change, and say that a restart is needed. Status and usage text goes to stdout. Failures go to
 * stderr after stdout is flushed, so the two streams stay in order.
 */
#include "shell/mcp_commands.h"

#include <cstdio>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/line_reader.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "term/output.h"
#include "commands/mcp_cmd.h"
#include "commands/mcp_page.h"
#include "config/config.h"
#include "config/mcp_entries.h"
#include "config/mcp_import.h"
#include "trust/approval.h"
#include "store/audit_log.h"

namespace kiv::shell {

using term::put_text;
using term::visible_text;

namespace {

void out(std::string_view text) { put_text(stdout, text); }

void err(std::string_view text) {
  std::fflush(stdout);
  put_text(stderr, text);
}

// Splits on Unicode white space by decoding one code point at a time. at keeps the byte offset
// where that code point starts, so words are cut at whole characters. Runs of white space give no
// empty words: "add  x" gives "add" and "x".
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  size_t pos = 0, start = std::string_view::npos;
  while (pos < text.size()) {
    size_t at = pos;
    if (utf8::is_white_space(utf8::decode(text, pos))) {
      if (start != std::string_view::npos) words.emplace_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) words.emplace_back(text.substr(start));
  return words;
}

void mcp_add(const std::vector<std::string>& words, Agent& agent) {
  std::vector<std::string> env_values;
  std::vector<std::string> positional;
  // Starts at 1 because words[0] is the subcommand itself.
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--env") {
      if (i + 1 >= words.size()) {
        out("--env 需要 KEY=VAL 参数\n");
        return;
      }
      env_values.push_back(words[++i]);
    } else if (w.size() > 5 && w.starts_with("--env=")) {
      env_values.push_back(w.substr(6));
    } else {
      positional.push_back(w);
    }
  }
  if (positional.size() < 2) {
    out("用法:/mcp add [--env KEY=VAL]... <名> <命令> [参数...]\n");
    return;
  }
  // Once the options are taken out, the first two remaining words are the name and the command and
  // the rest are arguments. "/mcp add --env K=V fs npx a b" gives name fs, command npx, and
  // arguments a and b.
  const std::string& name = positional[0];
  const std::string& command = positional[1];
  std::vector<std::string> args(positional.begin() + 2, positional.end());
  EnvPairs env;
  try {
    env = parse_env_pairs(env_values);
  } catch (const Error& e) {
    out("✗ " + visible_text(e.message()) + "\n");
    return;
  }
  Config config = load_config();
  // An existing name only triggers a warning; the confirmation below still decides.
  if (config.mcp_servers.contains(name))
    out("⚠ 已存在同名服务器「" + visible_text(name) + "」,继续将覆盖其全局配置。\n");
  if (!confirm_mcp_add(name, agent.rules, agent.audit, false, stdin, stdout, stderr)) {
    out("已取消,未修改配置。\n");
    return;
  }
  try {
    add_mcp_server(name, command, args, env);
  } catch (const Error& e) {
    err("✗ 写入失败:" + visible_text(e.full_text()) + "\n");
    return;
  }
  // Audited only after the write succeeded; a cancelled or failed add leaves no entry.
  append_audit_entry(agent.audit, "mcp-config", name, "added", "确认后新增 MCP server", "", std::nullopt);
  out("✓ 已写入 " + visible_text(global_config_path().string()) +
      "。重启 kiv 后连接生效(本会话不会自动连接新服务器)。\n");
}

void mcp_remove(const std::vector<std::string>& words, Agent& agent) {
  if (words.size() < 2) {
    out("用法:/mcp remove <名>\n");
    return;
  }
  const std::string& name = words[1];
  out("从全局配置移除 MCP 服务器「" + visible_text(name) + "」?(收紧信任面) [y]是 [N]否 › ");
  std::fflush(stdout);
  std::optional<std::string> answer = read_line(stdin);
  // End of input counts as a refusal.
  if (!answer || !is_yes_answer(*answer)) {
    out("已取消。\n");
    return;
  }
  bool removed = false;
  try {
    removed = remove_mcp_server(name);
  } catch (const Error& e) {
    err("✗ 移除失败:" + visible_text(e.full_text()) + "\n");
    return;
  }
  // When remove_mcp_server reports false, the user gets the hint about the project-level kiv.toml
  // rather than an error.
  if (!removed) {
    out("(全局配置里没有「" + visible_text(name) + "」;项目级 kiv.toml 需手动编辑)\n");
    return;
  }
  append_audit_entry(agent.audit, "mcp-config", name, "removed", "用户移除全局 MCP 服务器", "", std::nullopt);
  out("✓ 已移除「" + visible_text(name) + "」;重启后生效。\n");
}

void mcp_import(const std::vector<std::string>& words, Agent& agent) {
  if (words.size() < 2) {
    out("用法:/mcp import <标准 MCP 配置 JSON 路径>\n");
    return;
  }
  const std::string& path = words[1];
  std::string text;
  try {
    text = read_mcp_import_file(path);
    // Text that is not valid UTF-8 takes the same error path as a failed read.
    if (!utf8::is_valid(text)) throw Error("stream did not contain valid UTF-8");
  } catch (const Error& e) {
    err("✗ 读取 " + visible_text(path) + " 失败:" + visible_text(e.full_text()) + "\n");
    return;
  }
  McpImport found;
  try {
    found = import_mcp_servers_json(text);
  } catch (const Error& e) {
    err("✗ " + visible_text(e.full_text()) + "\n");
    return;
  }
  // import_mcp_json returns how many servers it wrote, so the summary reads written over found,
  // for example "2/3".
  size_t written = import_mcp_json(found, agent.rules, agent.audit, false, stdin, stdout, stderr);
  out("\n导入完成:" + std::to_string(written) + "/" + std::to_string(found.imported.size()) +
      " 个 server 已写入(重启 kiv 后连接生效)。\n");
}

}  // namespace

void repl_mcp(std::string_view args, Agent& agent) {
  std::vector<std::string> words = split_words(args);
  // No words, or "list", shows the tools connected in this session rather than the configuration
  // file.
  if (words.empty() || words[0] == "list") {
    print_mcp_tools(agent.mcp.tools, stdout);
  } else if (words[0] == "add") {
    mcp_add(words, agent);
  } else if (words[0] == "rm" || words[0] == "remove") {
    mcp_remove(words, agent);
  } else if (words[0] == "import") {
    mcp_import(words, agent);
  } else {
    out("未知子命令「" + visible_text(words[0]) +
        "」;用法:/mcp [list|add [--env KEY=VAL]... <名> <命令> [参数...]|remove <名>|import <json路径>]\n");
  }
}

}  // namespace kiv::shell
