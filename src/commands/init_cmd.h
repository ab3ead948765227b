// "kiv init": the project's memory file and project file from templates.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string_view>

namespace kiv {

// Writes "KIV.md" and "kiv.toml" where nothing exists yet, then names the
// files of other coding agents found in the directory. Throws Error when a
// file cannot be written.
void init_project(const std::filesystem::path& project_dir);

// Creates `dir`/`name` with `content` unless something (a link included) is
// there, printing "+ 已生成 {}" or "· {} 已存在,跳过" on `out`. Throws Error
// when the write fails (the half-written file is removed).
void write_template_if_absent(const std::filesystem::path& dir, std::string_view name,
                              std::string_view content, std::FILE* out = stdout);

}  // namespace kiv
