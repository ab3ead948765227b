// The steps around one task of the user, shared by the interactive shell and
// headless runs: the checkpoint taken before it, the session saved after
// each turn, and the answer it leaves.
#pragma once

#include <sys/types.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/output.h"
#include "base/chat.h"
#include "base/fd.h"
#include "base/poll_alongside.h"
#include "gateway/gateway.h"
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

// Prints a checkpoint taken before a task, its dim rollback hint on stderr;
// inside a repository without a checkpoint, the dim line saying so and
// why; outside one, nothing. Returns that line's text when it was printed.
std::optional<std::string> print_task_checkpoint(const TaskCheckpoint& made);

// A task's checkpoint made by a child process of kiv's own while the task
// goes on: the snapshot reads the work tree while the model answers and
// while calls that cannot write it run (see CheckpointFirstOutput). The
// child is a copy of this process that makes the checkpoint as
// take_task_checkpoint does, hands the result over a pipe and ends; it
// ends with kiv, and so do the git children it starts. Where no child can
// be started the checkpoint is made at once.
class BackgroundCheckpoint {
 public:
  BackgroundCheckpoint() = default;
  BackgroundCheckpoint(const BackgroundCheckpoint&) = delete;
  BackgroundCheckpoint& operator=(const BackgroundCheckpoint&) = delete;
  // A checkpoint still being made is waited for: it is made whole.
  ~BackgroundCheckpoint();

  // Starts making the checkpoint of `task`; outside a repository its
  // result is known at once.
  void start(const std::optional<std::filesystem::path>& repo_root, std::string_view task);
  bool started() const { return started_; }
  // The descriptor that turns readable once the child has handed its
  // result over; -1 when there is no child to wait for.
  int fd() const { return pipe_.get(); }
  // Whether the result is in, taking it when it is, without waiting.
  bool ready();
  // The result, waited for. Only after start().
  const TaskCheckpoint& result();

 private:
  // Reads what the child wrote; true once it is all in.
  bool take(bool wait);
  bool started_ = false;
  std::optional<TaskCheckpoint> result_;
  pid_t pid_ = -1;
  UniqueFd pipe_;
  std::string received_;
};

// An agent run's output held back while its task's checkpoint is made, so
// that the checkpoint's lines come first: once it is made `announce`
// writes them, then what was held follows in its order. A call that may
// change files, or asks the user, waits for the checkpoint first
// (before_change, request_approval). While it is held, the run's waits on
// its children notice the checkpoint's end and let the output out. Each
// text fragment stays its own, and the warning that an audit record could
// not be written is held with the rest, after what it reports on.
class CheckpointFirstOutput final : public AgentOutput, private WaitWatcher {
 public:
  CheckpointFirstOutput(AgentOutput& inner, BackgroundCheckpoint& checkpoint,
                        std::function<void(const TaskCheckpoint&)> announce);
  // Settles what is still held, quietly dropping a failed write.
  ~CheckpointFirstOutput() override;

  void stream_text(std::string_view fragment) override;
  void notice(std::string_view message) override;
  void tool_record(std::string_view decision, std::string_view kind, std::string_view tool_name,
                   std::string_view target) override;
  ApprovalAnswer request_approval(std::string_view description, std::string_view reason,
                                  const std::vector<SegmentVerdict>& segments) override;
  void before_change() override;

  // Waits for the checkpoint (a run that has not started it starts
  // nothing: it is announced once started), announces it and writes what
  // was held.
  void settle();

 private:
  struct Held {
    enum class Kind { text, notice, record, audit_warning } kind;
    std::string a, b, c, d;
  };
  // Whether output is still held: lets it out when the checkpoint is made.
  bool holding();
  // The run's waits watch the checkpoint's pipe while output is held.
  int fd() const override;
  void ready() noexcept override;
  // Announces the checkpoint (when `announce`) and writes what was held.
  void let_out(bool announce);
  AgentOutput& inner_;
  BackgroundCheckpoint& checkpoint_;
  std::function<void(const TaskCheckpoint&)> announce_;
  std::vector<Held> held_;
  // Who is told of an audit record that could not be written, while this
  // output holds the messages back.
  std::function<void(const std::string&)> audit_reporter_;
  bool settled_ = false;
  std::exception_ptr failed_;  // a write that failed in a wait, thrown at the next output
  WatchWhileWaiting watch_;
};

// Runs a task (`run`, through the output it is handed) while its
// checkpoint, labelled `task`, is made: started once the first request has
// left, in a child process (BackgroundCheckpoint), and announced by
// `announce` before anything the run writes (CheckpointFirstOutput).
// Returns once both have ended.
void run_with_checkpoint(const Gateway& gateway, const std::optional<std::filesystem::path>& repo_root,
                         std::string_view task, AgentOutput& output,
                         const std::function<void(const TaskCheckpoint&)>& announce,
                         const std::function<void(AgentOutput&)>& run);

// Saves the session after a turn; a failed save is the yellow warning
// "⚠ 会话保存失败:…" on stderr, and the run goes on.
void save_session_or_warn(const std::filesystem::path& dir, const std::vector<ChatMessage>& history,
                          const std::vector<TodoItem>& todos, std::string_view model, Session& session);

// The content of the last assistant message whose content is present and not
// empty; the empty text when there is none.
std::string last_assistant_text(const std::vector<ChatMessage>& history);

}  // namespace kiv
