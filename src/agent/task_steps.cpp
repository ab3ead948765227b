#include "agent/task_steps.h"

#include "base/escape.h"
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

TaskCheckpoint take_task_checkpoint(const std::optional<std::filesystem::path>& repo_root, std::string_view task) {
  TaskCheckpoint out;
  CheckpointAttempt attempt = try_checkpoint(repo_root, truncate_to_width(task));
  out.id = attempt.id;
  out.missed = std::move(attempt.missed);
  if (out.id) return out;
  // Inside a repository (also one git cannot read, or another's) the user
  // learns that this task cannot be undone, and why.
  if (repo_root) {
    out.no_checkpoint = no_checkpoint_text(attempt.cause.empty() ? "git 出错" : attempt.cause);
  } else if (std::string cause = no_repository_cause("."); !cause.empty()) {
    out.no_checkpoint = no_checkpoint_text(cause);
  }
  return out;
}

std::string no_checkpoint_text(std::string_view cause) {
  return "未能建立检查点:" + escape_control_chars(cause) + ";本任务没有回滚点";
}

std::string missed_submodules_text(const std::vector<std::string>& missed) {
  std::string names;
  for (const std::string& m : missed) names += (names.empty() ? "" : "、") + m;
  return "子模块不在此检查点中:" + escape_control_chars(names);
}

std::optional<std::string> create_task_checkpoint(const std::optional<std::filesystem::path>& repo_root,
                                                  std::string_view task) {
  TaskCheckpoint made = take_task_checkpoint(repo_root, task);
  if (!made.id) {
    if (made.no_checkpoint) write_all(stderr, "\x1b[2m(" + *made.no_checkpoint + ")\x1b[0m\n");
    return made.no_checkpoint;
  }
  write_all(stderr, "\x1b[2m(已建检查点 " + *made.id + ";出错可 `kiv checkpoint rollback " + *made.id +
                        "` 回滚)\x1b[0m\n");
  if (!made.missed.empty()) write_all(stderr, "\x1b[2m(" + missed_submodules_text(made.missed) + ")\x1b[0m\n");
  return std::nullopt;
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
