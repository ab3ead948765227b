/*
 * Keeps, per project, the fingerprints of trusted MCP server entries in one JSON object that maps
 * each project to an array of fingerprint strings. Loading and saving both go through read_store,
 * so a missing, oversized, malformed or non-object file reads as empty. A save then rewrites the
 * file with only the new entry.
 */
#include "mcp/trust_store.h"

#include "base/hash.h"
#include "base/json.h"
#include "base/paths.h"

namespace kiv {

namespace fs = std::filesystem;

fs::path mcp_trust_path() { return kiv_dir() / "trusted-mcp.json"; }

std::string mcp_server_fingerprint(const McpServerConfig& server) {
  // Any change to the command, an argument or the environment changes the hashed text, and so the
  // fingerprint.
  json entry{{"args", server.args}, {"command", server.command}, {"env", server.env}};
  return blake3_hex(dump_compact(entry));
}

namespace {

// Largest trust store read; a larger one counts as empty.
constexpr uint64_t kMaxTrustStoreBytes = uint64_t{16} << 20;

json read_store(const fs::path& store) {
  try {
    json doc = parse_json(read_regular_file(store, kMaxTrustStoreBytes));
    if (doc.is_object()) return doc;
  } catch (const std::exception&) {
  }
  return json::object();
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
    json& list = doc[project];
    // A new project starts as null here. Any value that is not an array is replaced by an empty
    // array.
    if (!list.is_array()) list = json::array();
    for (const json& h : list)
      if (h == fingerprint) return;
    list.push_back(fingerprint);
    if (store.has_parent_path()) ensure_private_dir(store.parent_path());
    write_file_atomic(store, dump_compact(doc) + "\n", 0600);
  } catch (const std::exception&) {
    // Not remembered: the question comes again at the next start.
  }
}

}  // namespace kiv
