/*
 * Carries a task's output to the terminal: streamed text goes to stdout, flushed per fragment, or
 * to stderr; notices go dimmed to stderr; tool records are dropped; approvals are passed to
 * ask_approval. create_task_checkpoint labels a new checkpoint with the task cut to 40 columns and
 * prints how to roll back to it.
 */
#include "cli/terminal.h"

#include <cerrno>

#include "base/escape.h"
#include "base/utf8.h"
#include "store/checkpoints.h"

namespace kiv::cli {

void write_all(std::FILE* stream, std::string_view text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stream);
}

void write_stream_text(bool to_stderr, std::string_view text) {
  if (to_stderr) {
    write_all(stderr, text);
    return;
  }
  write_all(stdout, text);
  // Flushing makes each fragment appear at once.
  std::fflush(stdout);
}

std::string truncate_to_width(std::string_view text) {
  std::string out;
  size_t total = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = pos;
    char32_t cp = utf8::decode(text, pos);
    size_t width = 0;
    // Control code points take no column, ASCII printables take one, and the rest take what
    // utf8::char_width gives.
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) {
      width = 0;
    } else if (cp < 0x7f) {
      width = 1;
    } else {
      width = utf8::char_width(cp);
    }
    total += width;
    // A character that would pass 40 columns is left out whole: at 39 columns a width-2 character
    // ends the loop, keeping 39.
    if (total > 40) break;
    out.append(text.substr(start, pos - start));
  }
  return out;
}

void create_task_checkpoint(const std::optional<std::filesystem::path>& repo_root,
                            std::string_view task) {
  std::optional<std::string> id = create_checkpoint(repo_root, truncate_to_width(task));
  if (!id) return;
  write_all(stderr, "\x1b[2m(已建检查点 " + *id + ";出错可 `kiv checkpoint rollback " + *id +
                        "` 回滚)\x1b[0m\n");
}

void TerminalOutput::stream_text(std::string_view fragment) {
  write_stream_text(text_to_stderr, fragment);
}

void TerminalOutput::notice(std::string_view message) {
  write_all(stderr, "\x1b[2m" + std::string(message) + "\x1b[0m\n");
}

void TerminalOutput::tool_record(std::string_view, std::string_view, std::string_view,
                                 std::string_view) {}

ApprovalAnswer TerminalOutput::request_approval(std::string_view description, std::string_view reason,
                                                const std::vector<SegmentVerdict>& segments) {
  return ask_approval(headless, description, reason, segments);
}

}  // namespace kiv::cli
