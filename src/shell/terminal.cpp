#include "shell/terminal.h"

#include <unistd.h>

#include <cerrno>

#include "base/escape.h"
#include "base/utf8.h"
#include "store/checkpoints.h"
#include "store/sessions.h"

namespace kiv::shell {

namespace {

// Streamed text on a terminal whose last fragment ended in "\r": whether it
// begins a line end ("\r\n") is told by the next fragment. [0] stdout,
// [1] stderr.
bool cr_waits[2] = {false, false};

}  // namespace

void write_stream_text(bool to_stderr, std::string_view text) {
  std::FILE* stream = to_stderr ? stderr : stdout;
  if (::isatty(::fileno(stream)) == 1) {
    // "\r\n" is a line end and passes; a lone "\r" is made visible like
    // every other control character, so that it cannot return the cursor
    // and paint over what was shown.
    bool& waits = cr_waits[to_stderr ? 1 : 0];
    std::string shown;
    if (waits && !text.empty()) {
      waits = false;
      shown += text.front() == '\n' ? "\r" : "\\x0d";
    }
    if (text.ends_with('\r')) {
      waits = true;
      text.remove_suffix(1);
    }
    for (size_t at; (at = text.find("\r\n")) != std::string_view::npos;) {
      shown += escape_control_chars(text.substr(0, at), LineBreaks::keep);
      shown += "\r\n";
      text.remove_prefix(at + 2);
    }
    shown += escape_control_chars(text, LineBreaks::keep);
    write_all(stream, shown);
  } else {
    write_all(stream, text);
  }
  if (!to_stderr) std::fflush(stdout);
}

void write_notice(std::FILE* stream, std::string_view message, std::string_view style) {
  // After streamed text that left its line open, the notice starts a new one.
  if (::isatty(::fileno(stream)) == 1) {
    // A "\r" that ended the answer so far was a lone one after all.
    if (cr_waits[0] && ::isatty(STDOUT_FILENO) == 1) write_all(stdout, "\\x0d");
    cr_waits[0] = false;
    end_open_stdout_line();
  }
  std::string line;
  line.reserve(message.size() + 16);
  line += style;
  line += escape_control_chars(message, LineBreaks::keep);
  if (!style.empty()) line += "\x1b[0m";
  line += '\n';
  write_all(stream, line);
}

void warn(std::string_view message, std::string_view style) { write_notice(stderr, message, style); }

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
    // Inside a repository the user learns that this task cannot be undone.
    if (repo_root) write_all(stderr, "\x1b[2m(未能建立检查点:本任务没有回滚点)\x1b[0m\n");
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

void TerminalOutput::stream_text(std::string_view fragment) {
  write_stream_text(text_to_stderr, fragment);
}

void TerminalOutput::notice(std::string_view message) { write_notice(stderr, message, kDim); }

void TerminalOutput::tool_record(std::string_view, std::string_view, std::string_view,
                                 std::string_view) {}

ApprovalAnswer TerminalOutput::request_approval(std::string_view description, std::string_view reason,
                                                const std::vector<SegmentVerdict>& segments) {
  return ask_approval(headless, description, reason, segments);
}

}  // namespace kiv::shell
