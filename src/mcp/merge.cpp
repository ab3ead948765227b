#include "mcp/merge.h"

namespace kiv {

McpServers merge_mcp_servers(const Config& config, const std::filesystem::path& project_dir) {
  McpServers merged = config.mcp_servers;
  ProjectFile project;
  try {
    project = load_project_file(project_dir);
  } catch (...) {
    // An unreadable or broken project file adds no servers.
    return merged;
  }
  for (const auto& [name, server] : project.mcp.servers) merged[name] = server;
  return merged;
}

}  // namespace kiv
