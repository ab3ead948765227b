/*
 * Turns the text of another MCP client's JSON configuration into stdio servers ready for
 * add_mcp_server, plus the entries it sets aside with a reason. import_mcp_servers_json parses the
 * text, picks the servers object through choose_servers, then sorts each entry into remote
 * (skipped), lacking a usable command (skipped) or imported. Imported entries keep only string
 * args and string env values, with env sorted by key. read_mcp_import_file only fetches the
 * bounded text; the caller passes it to the import itself.
 */
#include "config/mcp_import.h"

#include <algorithm>

#include "base/error.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/utf8.h"

namespace kiv {

namespace {

// A non-object value or an empty object both count as having no entries.
bool has_entries(const json& v) { return v.is_object() && !v.empty(); }

// The servers object: a non-empty "mcpServers", else a non-empty "servers",
// else whichever of the two keys exists, else the root itself.
const json& choose_servers(const json& root) {
  // Example: {"mcpServers":{}, "servers":{"a":{}}} yields "servers". With both keys empty,
  // "mcpServers" is returned and the caller reports that no server was found.
  if (root.is_object()) {
    auto mcp = root.find("mcpServers");
    auto servers = root.find("servers");
    if (mcp != root.end() && has_entries(*mcp)) return *mcp;
    if (servers != root.end() && has_entries(*servers)) return *servers;
    if (mcp != root.end()) return *mcp;
    if (servers != root.end()) return *servers;
  }
  return root;
}

bool is_remote(const json& entry) {
  // Any "url" key marks the entry remote, whatever its "type" says; the type match is
  // case-sensitive.
  if (entry.contains("url")) return true;
  auto type = entry.find("type");
  if (type == entry.end() || !type->is_string()) return false;
  const auto& t = type->get_ref<const std::string&>();
  return t == "sse" || t == "http" || t == "streamable-http";
}

}  // namespace

McpImport import_mcp_servers_json(std::string_view text) {
  json root;
  try {
    root = parse_json(text);
  } catch (const json::parse_error& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.N] " tag.
    if (auto close = what.find("] "); what.rfind("[json.exception", 0) == 0 && close != std::string::npos)
      what.erase(0, close + 2);
    throw Error("JSON 解析失败:" + what);
  }
  const json& servers = choose_servers(root);
  if (!servers.is_object()) throw Error("找不到 mcpServers / servers 对象(不是标准 MCP 配置?)");
  if (servers.empty()) throw Error("没有找到任何 MCP server");

  McpImport out;
  for (const auto& [name, entry] : servers.items()) {
    // A non-object entry is not remote, so it is skipped for lacking a command.
    if (entry.is_object() && is_remote(entry)) {
      out.skipped.push_back({name, kSkipNotStdio});
      continue;
    }
    const json* command = nullptr;
    if (entry.is_object()) {
      auto it = entry.find("command");
      if (it != entry.end() && it->is_string()) command = &*it;
    }
    if (!command || utf8::trim(command->get_ref<const std::string&>()).empty()) {
      out.skipped.push_back({name, kSkipNoCommand});
      continue;
    }
    ImportedServer server;
    server.name = name;
    server.command = command->get<std::string>();
    if (auto args = entry.find("args"); args != entry.end() && args->is_array()) {
      for (const json& a : *args)
        if (a.is_string()) server.args.push_back(a.get<std::string>());
    }
    if (auto env = entry.find("env"); env != entry.end() && env->is_object()) {
      for (const auto& [key, value] : env->items())
        if (value.is_string()) server.env.emplace_back(key, value.get<std::string>());
      std::stable_sort(server.env.begin(), server.env.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    out.imported.push_back(std::move(server));
  }
  return out;
}

std::string read_mcp_import_file(const std::filesystem::path& path) {
  return read_regular_file(path, kMaxMcpImportBytes);
}

}  // namespace kiv
