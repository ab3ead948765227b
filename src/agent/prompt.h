// The system prompt of the main agent and of sub-agents, and the project
// memory file ("KIV.md", else "CLAUDE.md", else "AGENTS.md") it carries.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/skill_doc.h"

namespace kiv {

// Characters of project memory that go into the prompt.
inline constexpr size_t kProjectMemoryMaxChars = 20000;

// The header a memory file created by the remember tool begins with.
inline constexpr std::string_view kProjectMemoryHeader =
    "# 项目记忆(KIV.md)\n\n砚码会在每次启动预载本文件。\n\n";

std::string build_system_prompt(const std::filesystem::path& project_dir,
                                const std::vector<SkillDoc>& skills, bool weak_model);

// The same prompt with the sub-agent's opening sentence.
std::string build_subagent_system_prompt(const std::filesystem::path& project_dir,
                                         const std::vector<SkillDoc>& skills, bool weak_model);

// The "<project-memory>" block of the first readable memory file, or the
// empty text. Files that resolve outside the project or into a git folder
// are not read.
std::string load_project_memory(const std::filesystem::path& project_dir);

// Appends "- {note}\n" to the memory file, writing the header first when the
// file is new or empty and a line break when the last line lacks one. The
// file is opened without following a symbolic link. Nothing on success, else
// the errno value of the failed call (ELOOP for a symbolic link, EINVAL for
// anything but a regular file, EFBIG for a file larger than the prompt reads).
std::optional<int> append_project_memory(const std::filesystem::path& path, std::string_view note);

}  // namespace kiv
