// Skills: SKILL.md files with a small front matter (name, description,
// allowed tools) and Markdown instructions, found in "~/.kiv/skills/*/" and
// "<project>/.kiv/skills/*/".
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/skill_doc.h"

namespace kiv {

// Reads a SKILL.md text. Nothing when it has no front matter, no closing
// line or no (or an empty) name. The result's `dir` is empty.
std::optional<SkillDoc> parse_skill_md(std::string_view text);

// A front-matter scalar: comment cut, trimmed, one pair of quotes removed.
std::string clean_front_matter_scalar(std::string_view value);

// Adds the skills of the entries of `dir` to `skills`, a later skill
// replacing one of the same name. A SKILL.md is read only when its real
// location lies inside `boundary` (`dir` itself when empty).
void scan_skills_dir(const std::filesystem::path& dir, std::vector<SkillDoc>& skills,
                     const std::filesystem::path& boundary = {});

// The user's skills, then the project's (replacing same-named ones), sorted
// by name byte for byte.
std::vector<SkillDoc> discover_skills(const std::filesystem::path& project_dir);

// A longer description is warned about: it stays in the context of every
// request.
inline constexpr size_t kMaxSkillDescriptionChars = 500;

// Warnings about one skill, possibly none.
std::vector<std::string> lint_skill(const SkillDoc& skill);

// The trimmed entry when it is "Bash(...)" with something inside.
std::optional<std::string> grantable_allowed_tool(std::string_view entry);

// The skills block of the system prompt; empty for no skills.
std::string skills_prompt_block(const std::vector<SkillDoc>& skills);

// The regular files (links followed) directly in `dir` whose names are valid
// UTF-8, sorted byte for byte; empty when `dir` cannot be listed.
std::vector<std::string> list_skill_resources(const std::filesystem::path& dir);

// The text the skill tool returns: heading, body and resource listing.
std::string render_skill(const SkillDoc& skill);

}  // namespace kiv
