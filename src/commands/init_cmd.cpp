/*
 * Creates the project's KIV.md and kiv.toml from templates, leaving any existing entry untouched.
 * It then uses stat to look for CLAUDE.md, AGENTS.md and a .claude directory, without reading
 * their contents. For any it finds, it prints hints on how they relate to this tool.
 */
#include "commands/init_cmd.h"

#include <sys/stat.h>

#include <string>

#include "commands/page_io.h"
#include "commands/templates.h"

namespace kiv {

namespace fs = std::filesystem;

void write_template_if_absent(const fs::path& dir, std::string_view name, std::string_view content,
                              std::FILE* out) {
  // create_template_file reports an existing entry instead of overwriting it; that case prints the
  // skip line and returns.
  if (create_template_file(dir / name, content) == TemplateWrite::exists) {
    put(out, "· " + std::string(name) + " 已存在,跳过\n");
    return;
  }
  put(out, "+ 已生成 " + std::string(name) + "\n");
}

void init_project(const fs::path& project_dir) {
  write_template_if_absent(project_dir, "KIV.md", kMemoryTemplate);
  write_template_if_absent(project_dir, "kiv.toml", kProjectConfigTemplate);

  // Files of other coding agents: only their presence is looked at.
  struct stat st;
  std::string block;
  for (const char* name : {"CLAUDE.md", "AGENTS.md"}) {
    if (::stat((project_dir / name).c_str(), &st) == 0)
      block += "  · " + std::string(name) + " —— 砚码在无 KIV.md 时会自动读取它作项目记忆,无需复制\n";
  }
  // Only a directory counts for .claude. For the two files, any entry that stat succeeds on
  // counts, and stat follows links.
  if (::stat((project_dir / ".claude").c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    block += "  · .claude/ —— 如需迁移其中的配置:MCP 用 `kiv mcp import <json路径>`、技能用 `kiv skill add <路径>`\n";
  // The hint block is printed only when at least one of these entries was found.
  if (!block.empty()) {
    put(stdout, "\n检测到现有 AI 工具配置:\n" + block +
                           "(砚码不会静默导入或读取这些文件之外的任何配置)\n");
  }
  put(stdout, "\n✓ 初始化完成。编辑 KIV.md 补充项目背景后即可 `kiv` 启动。\n");
}

}  // namespace kiv
