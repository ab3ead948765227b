/*
 * Builds the read-only configuration and permission pages, each as one string written in a single
 * put call. The configuration page shows the effective settings from load_config_checked, with the
 * endpoint password and the API key masked. The permission page shows the mode, the global rules,
 * and the project file's ask and deny rules read afresh, then fixed text on dangerous commands and
 * on how decisions are made. Configured texts pass through escape_control_chars before they reach
 * the page. A global file that loaded with a problem is flagged by a yellow warning line.
 */
#include "commands/config_pages.h"

#include <sys/stat.h>

#include "base/escape.h"
#include "commands/page_io.h"

namespace kiv {

namespace fs = std::filesystem;

std::string mask_url_password(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  // The first colon is taken, so a password that itself contains ':' is masked whole. A colon
  // found only after the '@' belongs to the host's port and leaves the URL as it is.
  size_t colon = authority.find(':');
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "***";
  // Resuming at start + at keeps the '@' and everything from the host on.
  out += url.substr(start + at);
  return out;
}

std::string_view permission_mode_label(PermissionMode mode) {
  switch (mode) {
    case PermissionMode::accept_edits:
      return "accept-edits —— 项目内编辑自动放行,其余询问";
    case PermissionMode::yolo:
      return "yolo —— 除危险命令与 deny 外全放行";
    case PermissionMode::default_:
      // The default case falls through to the final return, which also answers for any value
      // outside the named cases.
      break;
  }
  return "default —— 改动与危险操作逐次询问";
}

namespace {

std::string joined_escaped(const std::vector<std::string>& rules, std::string_view separator) {
  std::string out;
  for (const std::string& rule : rules) {
    if (!out.empty()) out += separator;
    // Each rule is escaped so that control characters in it are printed as text on the one-line
    // form of the page.
    out += escape_control_chars(rule);
  }
  return out;
}

// One list of the permission page: its rules, or "(空)".
std::string rule_section(std::string_view label, const std::vector<std::string>& rules) {
  std::string out = "  " + std::string(label) + ":";
  // An empty list stays on the label's own line, so the page shows the list exists but holds
  // nothing.
  if (rules.empty()) return out + "(空)\n";
  out += "\n";
  for (const std::string& rule : rules) out += "    · " + escape_control_chars(rule) + "\n";
  return out;
}

constexpr const char* kLabelAllow = "allow  自动放行";
constexpr const char* kLabelAsk = "ask    每次询问";
constexpr const char* kLabelDeny = "deny   始终拒绝";

// The yellow line for a global file that counts as empty.
std::string global_warning_line(std::string_view problem) {
  return "\x1b[33m" + escape_control_chars(global_config_warning(problem)) + "\x1b[0m\n";
}

}  // namespace

void cmd_config() {
  ConfigLoad loaded = load_config_checked();
  const Config& config = loaded.config;
  fs::path path = global_config_path();
  struct stat st;
  // Only whether the file exists is used; the stat record itself is never read.
  bool exists = ::stat(path.c_str(), &st) == 0;

  std::string page = "配置文件:" + path.string() + (exists ? "" : "(不存在,用默认值)") + "\n";
  if (loaded.problem) page += global_warning_line(*loaded.problem);
  page += "\n生效配置(环境变量 > 配置文件 > 默认):\n";
  page += "  api_base = " + escape_control_chars(mask_url_password(config.api_base)) + "\n";
  page += "  api_key  = " + (config.api_key ? escape_control_chars(mask_secret(*config.api_key)) : "(未配置)") + "\n";
  page += "  model    = " + escape_control_chars(config.model) + "\n";
  // A mode missing from the file shows as "default". It is shown as the raw configured text, not
  // the parsed mode.
  page += "  权限模式 = " + escape_control_chars(config.permissions.mode.value_or("default")) + "\n";
  const Permissions& p = config.permissions;
  // Each list gets a line only when it has rules. Pointers let the three lists share one loop.
  for (const auto& [name, rules] : {std::pair<const char*, const std::vector<std::string>*>{"allow   ", &p.allow},
                                    {"ask     ", &p.ask},
                                    {"deny    ", &p.deny}}) {
    if (!rules->empty()) page += "  " + std::string(name) + " = " + joined_escaped(*rules, ", ") + "\n";
  }
  page += "\n项目级 kiv.toml 只能收紧(ask/deny),不能放宽全局。\n";
  put(stdout, page);
}

void cmd_permissions(const fs::path& project_dir) {
  // Uses plain load_config; the global file's problem is looked up again inside
  // print_permission_rules.
  Config config = load_config();
  print_permission_rules(config.permissions, permission_mode_from_config(config.permissions.mode), project_dir,
                         stdout);
}

void print_permission_rules(const Permissions& global, PermissionMode mode, const fs::path& project_dir,
                            std::FILE* out) {
  std::string page = "\x1b[1m可信执行 · 权限规则集\x1b[0m —— 无需询问即可执行的范围\n";
  page += "\n当前模式:" + std::string(permission_mode_label(mode)) + "\n";
  // Read afresh, as the project's file below: a file that counts as empty
  // has dropped its rules, the deny rules too.
  if (std::optional<std::string> problem = global_config_problem()) page += "\n" + global_warning_line(*problem);
  page += "\n\x1b[1m全局规则\x1b[0m(~/.kiv/config.toml [permissions]):\n";
  page += rule_section(kLabelAllow, global.allow);
  page += rule_section(kLabelAsk, global.ask);
  page += rule_section(kLabelDeny, global.deny);

  // Read afresh: the shell shows the file as it is now. Its allow list and
  // mode are never shown, since they are never used.
  ProjectFileLoad loaded = load_project_file_checked(project_dir);
  const Permissions& project = loaded.file.permissions;
  if (loaded.problem)
    page += "\n\x1b[33m" + escape_control_chars(project_file_warning(project_dir, *loaded.problem)) + "\x1b[0m\n";
  // With neither ask nor deny rules, the project gets one note line instead of two empty sections.
  if (!project.ask.empty() || !project.deny.empty()) {
    page += "\n\x1b[1m项目级规则\x1b[0m(kiv.toml · 只能收紧;allow 一律忽略):\n";
    page += rule_section(kLabelAsk, project.ask);
    page += rule_section(kLabelDeny, project.deny);
  } else {
    page += "\n\x1b[1m项目级规则\x1b[0m(kiv.toml):无(项目只能收紧;allow 一律忽略)\n";
  }

  // The dangerous-command list, the default denial and the decision order are fixed text on this
  // page and are not read from any configuration.
  page +=
      "\n\x1b[33m危险命令始终询问\x1b[0m —— 即使命中 allow 也不放行:\n"
      "  rm/rmdir/dd/mkfs/shred · chmod/chown · kill/pkill · sudo/su · shutdown/reboot · "
      "launchctl/systemctl/crontab · git push/reset/clean\n";
  page +=
      "\n\x1b[31m默认拒绝(比询问更硬)\x1b[0m —— 连批准都不给,须显式 allow 或分两步:\n"
      "  下载并直接执行远程脚本(如 curl … | sh)\n";
  page +=
      "\n\x1b[1m如何裁决\x1b[0m:deny > ask > allow —— 命中即定,与书写顺序无关。"
      "安全来自代码侧策略校验、不是更听话的模型。\n"
      "  未命中任何规则:项目内读取自动放行、项目内编辑仅 accept-edits 放行否则询问、其余默认询问;\n"
      "  MCP 工具默认询问;命令无法解析一律 fail-closed(询问)。\n";
  page += "\n\x1b[2m本页只读。修改请编辑 " + global_config_path().string() +
          " 的 [permissions];后续版本将支持 /permissions 直接增删,每次改动都会二次确认并写入审计链。\x1b[0m\n";
  put(out, page);
}

}  // namespace kiv
