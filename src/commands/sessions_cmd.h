// The session list and the Markdown transcript of a session.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chat.h"

namespace kiv {

// "kiv sessions": the stored sessions, newest first.
void cmd_sessions(const std::filesystem::path& project_dir);

// "kiv export [PATH]": writes a session's transcript. `resume` is the
// "--resume" text (absent, empty or an id).
void cmd_export(const std::optional<std::string>& resume, const std::optional<std::string>& path,
                const std::filesystem::path& project_dir);

// The transcript's path: by default "kiv-会话-{id}.md" in the project
// directory; a given path is taken relative to the project directory, with
// the default file name appended when it names an existing directory.
std::filesystem::path export_file_name(const std::optional<std::string>& path, std::string_view session_id,
                                       const std::filesystem::path& project_dir);

// Writes a transcript as "kiv export" does: the file is created (mode 0666
// before the file-creation mask) or its content replaced; the open does not
// wait for the reader of a FIFO. With `project_dir`, a path that a symbolic
// link leads out of the project is refused (Error) before anything is
// written; a path named outside the project is written as named.
void write_transcript(const std::filesystem::path& path, std::string_view text,
                      const std::optional<std::filesystem::path>& project_dir = std::nullopt);

// The Markdown transcript of a conversation.
std::string render_session_markdown(const std::vector<ChatMessage>& history, std::string_view session_id,
                                    std::string_view title, std::string_view model, std::string_view cwd);

}  // namespace kiv
