/*
 * Decides which configured MCP servers may start and remembers the user's trust in a JSON store.
 * The store is one object keyed by project directory, each key holding an array of fingerprint
 * strings. read_store, load_trusted_mcp and save_trusted_mcp treat an unreadable, oversized or
 * misshaped part as empty. trusted_mcp_servers passes global servers and checks project ones
 * against the store, then skips, asks or trusts depending on the mode, saving each yes.
 */
#include "cli/mcp_trust.h"

#include "base/escape.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/paths.h"
#include "shell/terminal.h"
#include "base/utf8.h"

namespace kiv::cli {

using shell::write_notice;

namespace fs = std::filesystem;

fs::path mcp_trust_path() { return kiv_dir() / "trusted-mcp.json"; }

// Any change to command, arguments or environment gives a different fingerprint, so a changed
// entry is no longer trusted.
std::string mcp_server_fingerprint(const McpServerConfig& server) {
  json entry{{"args", server.args}, {"command", server.command}, {"env", server.env}};
  return blake3_hex(dump_compact(entry));
}

namespace {

// Largest trust store read; a larger one counts as empty.
constexpr uint64_t kMaxTrustStoreBytes = uint64_t{16} << 20;

// A missing, unreadable or unparsable file, a non-object document and a file over 16 MiB all give
// an empty object.
json read_store(const fs::path& store) {
  try {
    json doc = parse_json(read_regular_file(store, kMaxTrustStoreBytes));
    if (doc.is_object()) return doc;
  } catch (const std::exception&) {
  }
  return json::object();
}

std::string command_line(const McpServerConfig& server) {
  std::string line = server.command;
  for (const std::string& arg : server.args) line += " " + arg;
  return line;
}

}  // namespace

std::set<std::string> load_trusted_mcp(const fs::path& store, const std::string& project) {
  std::set<std::string> out;
  json doc = read_store(store);
  auto it = doc.find(project);
  if (it == doc.end() || !it->is_array()) return out;
  for (const json& h : *it)
    if (h.is_string()) out.insert(h.get<std::string>());
  return out;
}

void save_trusted_mcp(const fs::path& store, const std::string& project,
                      const std::string& fingerprint) {
  try {
    json doc = read_store(store);
    // A missing key is created as null and replaced by an empty array. A fingerprint already
    // present returns without writing.
    json& list = doc[project];
    if (!list.is_array()) list = json::array();
    for (const json& h : list)
      if (h == fingerprint) return;
    list.push_back(fingerprint);
    if (store.has_parent_path()) ensure_private_dir(store.parent_path());
    // The parent directory is made private first, and the file is replaced atomically with mode
    // 0600.
    write_file_atomic(store, dump_compact(doc) + "\n", 0600);
  } catch (const std::exception&) {
    // Not remembered: the question comes again at the next start.
  }
}

McpServers trusted_mcp_servers(const McpServers& merged, const McpServers& global,
                               const McpServers& project, const fs::path& project_dir,
                               McpTrustMode mode, const fs::path& store, std::FILE* in,
                               std::FILE* out, std::FILE* err) {
  McpServers result;
  // The key is the directory's native path, made UTF-8 lossily.
  std::string project_key = utf8::lossy(project_dir.native());
  std::optional<std::set<std::string>> trusted;
  for (const auto& [name, server] : merged) {
    auto p = project.find(name);
    bool from_project = p != project.end();
    if (from_project) {
      auto g = global.find(name);
      // A project server identical to the global one of the same name needs no trust.
      if (g != global.end() && g->second == server) from_project = false;
    }
    if (!from_project || mode == McpTrustMode::trust_run) {
      result.emplace(name, server);
      continue;
    }
    // The store is read at most once per call, and only when a project server needs checking.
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
    write_all(out, "⚠ 项目 kiv.toml 要启动 MCP 服务器「" + escape_control_chars(name) + "」:" +
                       escape_control_chars(command_line(server)) + "\n  信任并启动?[y/N] ");
    std::fflush(out);
    std::optional<std::string> answer = read_line(in);
    // End of input or any answer but yes declines. A declined server is not saved, so it is asked
    // about again next start.
    if (!answer || parse_approval_answer(*answer) != ApprovalAnswer::yes) continue;
    save_trusted_mcp(store, project_key, fingerprint);
    trusted->insert(fingerprint);
    result.emplace(name, server);
  }
  return result;
}

}  // namespace kiv::cli
