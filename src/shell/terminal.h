// The terminal side of an agent run, shared by the interactive shell and
// headless text runs: the approval prompt, the streamed answer, notices and
// the checkpoint taken before each task.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/output.h"
#include "base/chat.h"
#include "base/io.h"
#include "base/line_reader.h"
#include "store/session_format.h"
#include "trust/approval.h"
#include "trust/decision.h"

namespace kiv::shell {

// One fragment of the streamed answer: to stderr, or to stdout and flushed.
// On a terminal its control characters other than "\n", "\t" and the line
// end "\r\n" (also split across two fragments) are made visible; a pipe
// or a file gets it byte for byte.
void write_stream_text(bool to_stderr, std::string_view text);

// Styles of notices and warnings.
inline constexpr std::string_view kDim = "\x1b[2m";
inline constexpr std::string_view kYellow = "\x1b[33m";

// The one writer of notices and warnings: `message` (without its line
// break) with every control character but "\n" and "\t" made visible, in
// `style` when one is given, then a line break. On a terminal it starts on
// a new line when streamed text left stdout's line open.
void write_notice(std::FILE* stream, std::string_view message, std::string_view style = {});

// A warning on stderr through write_notice.
void warn(std::string_view message, std::string_view style = {});

// The first 40 display columns of a task text, the label of its checkpoint.
std::string truncate_to_width(std::string_view text);

// Takes the checkpoint before a task and prints its dim rollback hint on
// stderr; silent when none was made.
void create_task_checkpoint(const std::optional<std::filesystem::path>& repo_root,
                            std::string_view task);

// Saves the session after a turn; a failed save is the yellow warning
// "⚠ 会话保存失败:…" on stderr, and the run goes on.
void save_session_or_warn(const std::filesystem::path& dir, const std::vector<ChatMessage>& history,
                          const std::vector<TodoItem>& todos, std::string_view model, Session& session);

// Reports an agent run on the terminal. Everything it is handed is raw:
// notices go through write_notice, the approval box through ask_approval,
// the answer through write_stream_text.
class TerminalOutput : public AgentOutput {
 public:
  TerminalOutput() = default;
  TerminalOutput(bool headless_run, bool answer_to_stderr)
      : headless(headless_run), text_to_stderr(answer_to_stderr) {}

  // A headless run refuses every approval instead of asking.
  bool headless = false;
  // The streamed answer goes to stderr (a headless run with an output schema).
  bool text_to_stderr = false;

  void stream_text(std::string_view fragment) override;
  void notice(std::string_view message) override;
  void tool_record(std::string_view decision, std::string_view kind, std::string_view tool_name,
                   std::string_view target) override;
  ApprovalAnswer request_approval(std::string_view description, std::string_view reason,
                                  const std::vector<SegmentVerdict>& segments) override;
};

}  // namespace kiv::shell
