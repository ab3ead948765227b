// Configuration records and the effective configuration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/paths.h"

namespace kiv {

struct McpServerConfig {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  bool operator==(const McpServerConfig&) const = default;
};

// Servers by name. The map's order carries no meaning.
using McpServers = std::map<std::string, McpServerConfig>;

struct Permissions {
  std::optional<std::string> mode;  // "default", "accept-edits" or "yolo"
  std::vector<std::string> allow;
  std::vector<std::string> ask;
  std::vector<std::string> deny;
  bool operator==(const Permissions&) const = default;
};

struct VerifyConfig {
  std::optional<std::string> command;
  bool operator==(const VerifyConfig&) const = default;
};

struct VoiceConfig {
  std::optional<std::string> endpoint;
  bool operator==(const VoiceConfig&) const = default;
};

struct McpConfig {
  McpServers servers;
  bool operator==(const McpConfig&) const = default;
};

// The global configuration file's record; every key optional.
struct FileConfig {
  std::optional<std::string> api_base;
  std::optional<std::string> api_key;
  std::optional<std::string> model;
  std::optional<uint32_t> context_window;
  std::optional<std::string> model_tier;
  std::optional<uint32_t> mcp_max_active_tools;
  VerifyConfig verify;
  Permissions permissions;
  McpConfig mcp;
  VoiceConfig voice;
  bool operator==(const FileConfig&) const = default;
};

// The project file "kiv.toml": only permissions and MCP servers.
struct ProjectFile {
  Permissions permissions;
  McpConfig mcp;
  bool operator==(const ProjectFile&) const = default;
};

// The effective configuration.
struct Config {
  std::string api_base;
  std::string model;
  Permissions permissions;
  std::optional<std::string> api_key;
  std::optional<std::string> model_tier;
  std::optional<std::string> verify_command;
  std::optional<std::string> voice_endpoint;
  std::optional<uint32_t> context_window;
  std::optional<uint32_t> mcp_max_active_tools;
  McpServers mcp_servers;
  bool operator==(const Config&) const = default;
};

// The default gateway base URL (a build setting).
const std::string& default_api_base();
inline constexpr const char* kDefaultModel = "gemini-2.5-flash";

// Reads a configuration text by the files' reading rules. nullopt when the
// text is malformed (not UTF-8, not TOML 1.0, a known key of the wrong kind,
// a server without `command`, a positional record cut short); a malformed
// text yields none of its values.
std::optional<FileConfig> parse_file_config(std::string_view text);
std::optional<ProjectFile> parse_project_file(std::string_view text);

// Largest configuration file read. A larger file, or anything but a regular
// file (a FIFO, a link to a device), counts as unreadable.
inline constexpr size_t kMaxConfigFileBytes = size_t{1} << 20;

// "~/.kiv/config.toml"; ".kiv/config.toml" (relative) without a home.
std::filesystem::path global_config_path();
// The loaders read a file that cannot be read like a missing one, without a
// message; they never wait on a FIFO nor read a device.
Config load_config();
// load_config, and why a global file that is there counts as empty (over
// the size cap, not a regular file, unreadable, malformed); no reason when
// the file is read or does not exist. A malformed file drops the user's
// deny rules with everything else, so callers say so.
struct ConfigLoad {
  Config config;
  std::optional<std::string> problem;
};
ConfigLoad load_config_checked();
// Only the reason of load_config_checked, read afresh.
std::optional<std::string> global_config_problem();
// The yellow-worthy warning for a global file that counts as empty, naming
// the file and the reason.
std::string global_config_warning(std::string_view problem);
ProjectFile load_project_file(const std::filesystem::path& project_dir);
// load_project_file, and why a "kiv.toml" that is there counts as empty
// (over the size cap, not a regular file, unreadable, malformed); no reason
// when the file is read or does not exist.
struct ProjectFileLoad {
  ProjectFile file;
  std::optional<std::string> problem;
};
ProjectFileLoad load_project_file_checked(const std::filesystem::path& project_dir);
// The yellow-worthy warning for a project file that counts as empty, naming
// the file and the reason.
std::string project_file_warning(const std::filesystem::path& project_dir, std::string_view problem);
Permissions load_project_permissions(const std::filesystem::path& project_dir);

// Writes the commented template when the global file is missing; true when
// this call wrote it. Never fails.
bool write_config_template();

}  // namespace kiv
