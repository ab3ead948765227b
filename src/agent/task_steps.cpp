#include "agent/task_steps.h"

#include "base/io.h"
#include "base/utf8.h"
#include "git/runner.h"
#include "store/checkpoints.h"
#include "store/sessions.h"
#include "term/terminal.h"

namespace kiv {

using term::kYellow;
using term::warn;

std::string truncate_to_width(std::string_view text) {
  std::string out;
  size_t total = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = pos;
    char32_t cp = utf8::decode(text, pos);
    size_t width = 0;
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) {
      width = 0;
    } else if (cp < 0x7f) {
      width = 1;
    } else {
      width = utf8::char_width(cp);
    }
    total += width;
    if (total > 40) break;
    out.append(text.substr(start, pos - start));
  }
  return out;
}

void create_task_checkpoint(const std::optional<std::filesystem::path>& repo_root,
                            std::string_view task) {
  std::optional<std::string> id = create_checkpoint(repo_root, truncate_to_width(task));
  if (!id) {
    // Inside a repository (also one git cannot read) the user learns that
    // this task cannot be undone.
    if (repo_root || inside_git_work_tree(".")) write_all(stderr, "\x1b[2m(" + std::string(kNoCheckpointText) + ")\x1b[0m\n");
    return;
  }
  write_all(stderr, "\x1b[2m(已建检查点 " + *id + ";出错可 `kiv checkpoint rollback " + *id +
                        "` 回滚)\x1b[0m\n");
}

void save_session_or_warn(const std::filesystem::path& dir, const std::vector<ChatMessage>& history,
                          const std::vector<TodoItem>& todos, std::string_view model, Session& session) {
  TurnSave saved = save_session_after_turn(dir, history, todos, model, session);
  if (saved.failure) warn("⚠ 会话保存失败:" + *saved.failure, kYellow);
  if (saved.moved_from)
    warn("⚠ 会话 " + *saved.moved_from + " 已被另一个运行改动,本次另存为新会话 " + session.id, kYellow);
}

std::string last_assistant_text(const std::vector<ChatMessage>& history) {
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (it->role == "assistant" && it->content && !it->content->empty()) return *it->content;
  }
  return {};
}

}  // namespace kiv
