#include "mcp/merge.h"

namespace kiv {

McpServers merge_mcp_servers(const McpServers& global, const McpServers& project) {
  McpServers merged = global;
  for (const auto& [name, server] : project) merged[name] = server;
  return merged;
}

McpServers merge_mcp_servers(const Config& config, const std::filesystem::path& project_dir) {
  ProjectFile project;
  try {
    project = load_project_file(project_dir);
  } catch (...) {
    // An unreadable or broken project file adds no servers.
    return config.mcp_servers;
  }
  return merge_mcp_servers(config.mcp_servers, project.mcp.servers);
}

}  // namespace kiv
