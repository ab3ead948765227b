// The steps around one task of the user, shared by the interactive shell and
// headless runs: the checkpoint taken before it, the session saved after
// each turn, and the answer it leaves.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chat.h"
#include "store/session_format.h"

namespace kiv {

// The first 40 display columns of a task text, the label of its checkpoint.
std::string truncate_to_width(std::string_view text);

// The checkpoint before a task: its id, or, for a task inside a
// repository, why it has none; and the submodules it does not hold.
struct TaskCheckpoint {
  std::optional<std::string> id;
  std::optional<std::string> no_checkpoint;  // the text of the line saying there is none
  std::vector<std::string> missed;            // "path(why)"
};

// Takes the checkpoint before a task, labelled with truncate_to_width of
// the task text. Outside a repository neither an id nor a text.
TaskCheckpoint take_task_checkpoint(const std::optional<std::filesystem::path>& repo_root, std::string_view task);

// What a task inside a repository is told when no checkpoint could be
// made: "未能建立检查点:{cause};本任务没有回滚点" (the cause made visible).
std::string no_checkpoint_text(std::string_view cause);

// The line naming the submodules a checkpoint does not hold.
std::string missed_submodules_text(const std::vector<std::string>& missed);

// Takes the checkpoint before a task and prints its dim rollback hint on
// stderr; inside a repository without a checkpoint, the dim line saying
// so and why; outside one, nothing. Returns that line's text when it was
// printed.
std::optional<std::string> create_task_checkpoint(const std::optional<std::filesystem::path>& repo_root,
                                                  std::string_view task);

// Saves the session after a turn; a failed save is the yellow warning
// "⚠ 会话保存失败:…" on stderr, and the run goes on.
void save_session_or_warn(const std::filesystem::path& dir, const std::vector<ChatMessage>& history,
                          const std::vector<TodoItem>& todos, std::string_view model, Session& session);

// The content of the last assistant message whose content is present and not
// empty; the empty text when there is none.
std::string last_assistant_text(const std::vector<ChatMessage>& history);

}  // namespace kiv
