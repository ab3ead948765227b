/*
 * Builds the Chinese task prompts for review and fix, each a fixed text with an optional reference
 * or target spliced in.
 */
#include "cli/task_texts.h"

namespace kiv::cli {

std::string build_review_prompt(const std::optional<std::string>& reference) {
  // The reference is inserted as given, e.g. "main" gives "git diff main" inside the backticks.
  std::string command = reference ? "git diff " + *reference : std::string("git diff HEAD");
  return "请审查代码变更:先用 bash 运行 `" + command +
         "` 查看改动,然后按严重程度从高到低指出:正确性 bug、安全风险、可简化/可复用之处。"
         "只审查、给出结论,不要修改任何文件。若无改动请如实说明。";
}

std::string build_fix_prompt(const std::optional<std::string>& target) {
  std::string subject = target ? "「" + *target + "」相关的问题" : std::string("项目中的 bug 或失败的测试");
  return "请定位并修复" + subject +
         "。步骤:①先复现(运行测试或相关命令,读报错);②定位根因;③做最小化修改;④修复后重新运行验证确实通过。"
         "全程用 todo_write 跟踪进度。";
}

}  // namespace kiv::cli
