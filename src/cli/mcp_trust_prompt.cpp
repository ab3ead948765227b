/*
 * Filters the merged MCP servers down to those allowed to start, asking on the terminal about
 * untrusted project servers. Global servers, and project servers equal to their global entry,
 * pass; with trust_run every server passes. Other servers are looked up by fingerprint in the
 * store, which is loaded once per call. A trusted server passes. In skip mode an untrusted one is
 * dropped with a notice on err. In ask mode the user is asked on out, and a yes is saved and added
 * to the set so the fingerprint passes later in the same call.
 */
#include "cli/mcp_trust_prompt.h"

#include <optional>
#include <set>

#include "base/escape.h"
#include "base/io.h"
#include "base/line_reader.h"
#include "base/utf8.h"
#include "mcp/trust_store.h"
#include "term/terminal.h"
#include "trust/approval.h"

namespace kiv::cli {

using term::write_notice;

namespace fs = std::filesystem;

namespace {

// Joined with single spaces and no quoting, e.g. command npx with arguments -y and srv shows "npx
// -y srv".
std::string command_line(const McpServerConfig& server) {
  std::string line = server.command;
  for (const std::string& arg : server.args) line += " " + arg;
  return line;
}

}  // namespace

McpServers trusted_mcp_servers(const McpServers& merged, const McpServers& global,
                               const McpServers& project, const fs::path& project_dir,
                               McpTrustMode mode, const fs::path& store, std::FILE* in,
                               std::FILE* out, std::FILE* err) {
  McpServers result;
  std::string project_key = utf8::lossy(project_dir.native());
  std::optional<std::set<std::string>> trusted;
  for (const auto& [name, server] : merged) {
    auto p = project.find(name);
    bool from_project = p != project.end();
    if (from_project) {
      auto g = global.find(name);
      if (g != global.end() && g->second == server) from_project = false;
    }
    if (!from_project || mode == McpTrustMode::trust_run) {
      result.emplace(name, server);
      continue;
    }
    if (!trusted) trusted = load_trusted_mcp(store, project_key);
    std::string fingerprint = mcp_server_fingerprint(server);
    if (trusted->contains(fingerprint)) {
      result.emplace(name, server);
      continue;
    }
    if (mode == McpTrustMode::skip) {
      write_notice(err, "⚠ 未信任的项目 MCP 服务器「" + name + "」已跳过(在交互模式下确认后才会启动)");
      continue;
    }
    // Control characters in the name and command line are shown escaped rather than written raw to
    // the terminal.
    write_all(out, "⚠ 项目 kiv.toml 要启动 MCP 服务器「" + escape_control_chars(name) + "」:" +
                       escape_control_chars(command_line(server)) + "\n  信任并启动?[y/N] ");
    // Flushed so the question shows before read_line blocks on in.
    std::fflush(out);
    std::optional<std::string> answer = read_line(in);
    if (!answer || parse_approval_answer(*answer) != ApprovalAnswer::yes) continue;
    save_trusted_mcp(store, project_key, fingerprint);
    trusted->insert(fingerprint);
    result.emplace(name, server);
  }
  return result;
}

}  // namespace kiv::cli
