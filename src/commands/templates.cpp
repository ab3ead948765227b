/*
 * Holds the text of the two project templates and creates a template file without ever replacing
 * anything. The open uses O_CREAT, O_EXCL and O_NOFOLLOW, so an entry already at the path reports
 * exists.
 */
#include "commands/templates.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.h"
#include "base/fd.h"
#include "base/io.h"

namespace kiv {

const std::string_view kMemoryTemplate =
    "# 项目记忆(KIV.md)\n"
    "\n"
    "> 砚码每次启动会读取本文件作为项目背景。写下架构、约定、常用命令,\n"
    "> 让砚码少问、少猜、少犯错。\n"
    "\n"
    "## 项目概述\n"
    "<!-- 一两句话说明这个项目是什么 -->\n"
    "\n"
    "## 架构与关键目录\n"
    "<!-- 例:src/ 核心逻辑;tests/ 测试;scripts/ 运维脚本 -->\n"
    "\n"
    "## 常用命令\n"
    "<!-- 例:构建 `cargo build`;测试 `cargo test`;运行 `cargo run` -->\n"
    "\n"
    "## 约定与注意事项\n"
    "<!-- 例:提交信息用中文;不要动 vendor/ 下的代码 -->\n";

const std::string_view kProjectConfigTemplate =
    "# 砚码项目配置(<项目>/kiv.toml)\n"
    "# 项目级权限只能「收紧」全局配置:此处的 allow 会被忽略,只有 ask / deny 生效。\n"
    "# 危险操作(rm / sudo / git push 等)已内置强制询问,无需在此重复。\n"
    "\n"
    "[permissions]\n"
    "# 需要每次都询问的操作\n"
    "ask = [\n"
    "    # \"Bash(git push:*)\",\n"
    "]\n"
    "\n"
    "# 一律禁止的操作(优先级最高)\n"
    "deny = [\n"
    "    # \"Edit(dist/**)\",\n"
    "    # \"Read(secrets/**)\",\n"
    "]\n";

TemplateWrite create_template_file(const std::filesystem::path& path, std::string_view content) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.valid()) {
    // Only EEXIST maps to exists; any other open error is thrown.
    if (errno == EEXIST) return TemplateWrite::exists;
    throw Error::from_errno(errno);
  }
  // Closes the descriptor before unlinking the partly written file, then throws the write or close
  // error.
  auto fail = [&](int err) {
    fd.reset();
    ::unlink(path.c_str());
    throw Error::from_errno(err);
  };
  if (int err = write_all(fd.get(), content); err != 0) fail(err);
  // A failing close also counts as a failure, because the content may not have reached the file.
  if (int err = fd.close(); err != 0) fail(err);
  return TemplateWrite::created;
}

}  // namespace kiv
