// The session list and the Markdown transcript of a session.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kiv {

// "kiv sessions": the stored sessions, newest first.
void cmd_sessions(const std::filesystem::path& project_dir);

// "kiv export [PATH]": writes a session's transcript. `resume` is the
// "--resume" text (absent, empty or an id).
void cmd_export(const std::optional<std::string>& resume, const std::optional<std::string>& path,
                const std::filesystem::path& project_dir);

}  // namespace kiv
