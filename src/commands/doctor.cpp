/*
 * Writes the self-check page section by section. The sections cover the binary (path, code
 * signature where the system can check one, read-only containment), the configuration with a live
 * request to the model endpoint, the audit chain, the current project, and where data is sent. All
 * output goes through Page, which flushes at each line end, so lines appear while slow checks such
 * as the endpoint probe are still running. Configured texts, paths and error texts are escaped,
 * and URLs are shown with any password masked. Problems are printed as cross or skip lines rather
 * than ending the page.
 */
#include "commands/doctor.h"

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "agent/skills.h"
#include "base/chat.h"
#include "base/error.h"
#include "base/escape.h"
#include "base/json.h"
#include "base/platform.h"
#include "base/process.h"
#include "base/utf8.h"
#include "base/version.h"
#include "commands/config_pages.h"
#include "commands/update_site.h"
#include "config/config.h"
#include "gateway/gateway.h"
#include "mcp/merge.h"
#include "mcp/registry.h"
#include "sandbox/sandbox.h"
#include "git/runner.h"
#include "store/checkpoints.h"
#include "store/audit_log.h"

namespace kiv {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTick = "\x1b[32m✓\x1b[0m";
constexpr std::string_view kCross = "\x1b[31m✗\x1b[0m";
constexpr std::string_view kSkip = "\x1b[33m!\x1b[0m";

class Page {
 public:
  explicit Page(std::FILE* out) : out_(out) {}
  // Writes one piece; every line is handed over at once.
  Page& operator<<(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), out_);
    // Flushing at each line end lets the lines written so far show before a slow check that
    // follows.
    if (!text.empty() && text.back() == '\n') std::fflush(out_);
    return *this;
  }

 private:
  std::FILE* out_;
};

std::string shown(std::string_view text) { return escape_control_chars(text); }
std::string shown_path(const fs::path& path) { return escape_control_chars(path.string()); }
std::string shown_url(std::string_view url) { return escape_control_chars(mask_url_password(url)); }

// Whether anything, even a dangling link, is there.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present. An error reading
  // the entry counts as absent.
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// The failure text: the error with its causes, up to its first line break.
std::string first_line(std::string text) {
  // Cuts at the first line feed and drops a carriage return just before it. "timeout\r\ndetails"
  // gives "timeout", and text with no line feed is kept whole.
  size_t nl = text.find('\n');
  if (nl != std::string::npos) {
    text.erase(nl);
    if (!text.empty() && text.back() == '\r') text.pop_back();
  }
  return text;
}

// The signature line: the code-signing tool's verdict where the system has
// one.
std::string signature_line([[maybe_unused]] const std::optional<fs::path>& exe) {
#if defined(__APPLE__)
  if (exe) {
    SpawnOptions o;
    // Stdin is null, so codesign cannot wait for input while the page is being written.
    o.argv = {"codesign", "--verify", "--strict", exe->string()};
    o.in = Stdio::null;
    try {
      RunResult r = run_process(o, std::nullopt, {}, 4096);
      // A zero exit status means valid. Otherwise the first line of codesign's trimmed stderr is
      // shown as the reason.
      if (r.status.success()) return "  " + std::string(kTick) + " 代码签名:有效\n";
      return "  " + std::string(kCross) + " 代码签名:" + shown(first_line(std::string(utf8::trim(r.err)))) + "\n";
    } catch (const Error&) {
    }
  }
  // Reached when the binary's path is unknown or run_process threw an Error.
  return "  " + std::string(kSkip) + " 代码签名:无法校验,已跳过\n";
#else
  return "  " + std::string(kSkip) + " 代码签名:本平台无签名校验,已跳过\n";
#endif
}

// Whether lines the policy lets run as reads are contained here, and how;
// or why not.
std::string containment_line() {
  if (!sandbox::in_force())
    return "  " + std::string(kCross) + " 只读隔离:未生效(" + shown(sandbox::why_not_in_force()) + ")\n";
  const int abi = sandbox::landlock_abi();
  // A positive Landlock ABI is named with its version, together with seccomp; otherwise
  // sandbox-exec is named as the mechanism.
  std::string how = abi > 0 ? "Landlock ABI " + std::to_string(abi) + ",seccomp" : "sandbox-exec";
  std::string line = "  " + std::string(kTick) + " 只读隔离:生效(" + how + ")\n";
  // Whatever the sandbox leaves open is listed on an indented line below.
  if (std::string open = sandbox::left_open(); !open.empty()) line += "    " + open + "\n";
  return line;
}

}  // namespace

void write_doctor_page(const fs::path& project_dir, std::FILE* out, std::chrono::milliseconds probe_limit) {
  Page page(out);
  const ConfigLoad loaded = load_config_checked();
  const Config& config = loaded.config;
  const std::string tick(kTick), cross(kCross), skip(kSkip);

  page << "\x1b[1m砚码 KivCode 环境自检\x1b[0m  v" << kProgramVersion << "\n\n";

  page << "\x1b[1m二进制\x1b[0m\n";
  const std::optional<fs::path> exe = executable_path();
  // The path line always carries a tick; the path is left empty when it cannot be found.
  page << "  " << tick << " 路径:" << (exe ? shown_path(*exe) : std::string()) << "\n";
  page << signature_line(exe);
  page << containment_line();

  page << "\n\x1b[1m配置\x1b[0m\n";
  const fs::path config_path = global_config_path();
  // A tick needs the file present and loaded without a problem. A missing file, or one treated as
  // empty, gets a cross.
  page << "  " << (entry_exists(config_path) && !loaded.problem ? tick : cross) << " 配置文件:" << shown_path(config_path)
       << "\n";
  if (loaded.problem)
    page << "    已按空文件处理:" << shown(*loaded.problem) << ";其中的权限规则、Key 与 MCP 服务器均未生效\n";
  if (config.api_key)
    page << "  " << tick << " API Key:" << shown(mask_secret(*config.api_key)) << "\n";
  else
    page << "  " << cross << " API Key:未配置(设 KIV_API_KEY 或写入配置)\n";
  page << "    模型:" << shown(config.model) << " · 端点:" << shown_url(config.api_base) << "\n";
  if (!config.api_key) {
    page << "  " << skip << " 未配 Key,跳过连通性检查\n";
  } else {
    // A failure always has a text; an empty one would read as success.
    std::optional<std::string> failure;
    try {
      Gateway gateway = gateway_new(config.api_base, config.api_key);
      // One "hi" message with the reply discarded, bounded by probe_limit. run_doctor passes
      // kDoctorProbeLimit, 30000 ms.
      chat_stream(gateway, config.model, {ChatMessage::user("hi")}, std::nullopt, std::nullopt,
                  [](std::string_view) {}, probe_limit);
    } catch (const Error& e) {
      // A 2xx body read to its end shows the endpoint is reachable, even
      // when it is no event stream at all: the probe asks for no answer.
      if (e.chain().back() != kStreamEndedEarly) failure = first_line(e.full_text());
    } catch (const std::exception& e) {
      // Other exceptions give their what() text, cut to its first line.
      failure = first_line(e.what());
    }
    if (!failure)
      page << "  " << tick << " 模型端点连通\n";
    else
      page << "  " << cross << " 模型端点不通:" << shown(*failure) << "\n";
  }

  page << "\n\x1b[1m审计链\x1b[0m\n";
  const fs::path audit_path = audit_log_path();
  const ChainStatus chain = verify_audit_chain(audit_path);
  // The three cases are an intact chain with its record count, an unreadable log, or the number of
  // the first broken record.
  if (chain.intact)
    page << "  " << tick << " 完整:" << std::to_string(chain.records) << " 条记录,哈希链校验通过\n";
  else if (chain.unreadable)
    page << "  " << cross << " 审计日志无法读取,无法校验\n";
  else
    page << "  " << cross << " 第 " << std::to_string(chain.broken_number()) << " 条断链(被篡改或损坏)\n";
  page << "    位置:" << shown_path(audit_path) << "(只在本机)\n";

  page << "\n\x1b[1m当前项目\x1b[0m\n";
  // Available only where a checkpoint can be made, else why not.
  if (std::optional<fs::path> root = git_toplevel(project_dir)) {
    // A repository can be found and a checkpoint still be refused; checkpoint_unavailable's text
    // says why.
    if (std::string why = checkpoint_unavailable(root); why.empty())
      page << "  " << tick << " 检查点:可用(git 仓库)\n";
    else
      page << "  " << cross << " 检查点:不可用(" << shown(why) << ")\n";
  } else if (std::string cause = no_repository_cause(project_dir); !cause.empty()) {
    page << "  " << cross << " 检查点:不可用(" << shown(cause) << ")\n";
  } else {
    page << "  " << cross << " 检查点:不可用(非 git 目录)\n";
  }
  page << "  " << tick << " 技能:" << std::to_string(discover_skills(project_dir).size()) << " 个\n";
  // Only the first of these files present is named, in this order. With none present, no memory
  // line is printed.
  for (const char* name : {"KIV.md", "CLAUDE.md", "AGENTS.md"}) {
    if (entry_exists(project_dir / name)) {
      page << "  " << tick << " 项目记忆:" << name << "\n";
      break;
    }
  }

  page << "\n\x1b[1m数据外发面\x1b[0m(除此之外不发送任何数据)\n";
  page << "  · 模型请求 → " << shown_url(config.api_base) << "(你配置的端点)\n";
  // Lists the servers merged from the global configuration and the project's file, each shown as
  // the local command it starts.
  const McpServers servers = merge_mcp_servers(config, project_dir);
  if (servers.empty()) page << "  · MCP:未配置\n";
  for (const auto& [name, server] : servers)
    page << "  · MCP「" << shown(name) << "」→ 本地子进程:" << shown(server.command) << "\n";
  // Only the host of the built-in update site is shown, not its full URL.
  page << "  · 更新检查 → " << shown(url_host(built_in_update_site().base))
       << "(kiv update 时;交互启动时每天至多一次,设 KIV_NO_UPDATE_CHECK 可关闭)\n";
  page << "  " << tick << " 无遥测、无用量上报、无代码上传;审计链与会话只落本机\n";
}

void run_doctor(const fs::path& project_dir) {
  write_doctor_page(project_dir, stdout, kDoctorProbeLimit);
  std::fflush(stdout);
}

}  // namespace kiv
