#include "cli/terminal.h"

#include <cerrno>

#include "base/escape.h"
#include "base/utf8.h"
#include "store/checkpoints.h"

namespace kiv::cli {

void write_all(std::FILE* stream, std::string_view text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stream);
}

std::optional<std::string> read_line(std::FILE* in) {
  std::string line;
  std::clearerr(in);
  for (;;) {
    int c = std::fgetc(in);
    if (c == EOF) {
      if (std::ferror(in)) return std::nullopt;
      return line;
    }
    if (c == '\n') return line;
    line.push_back(static_cast<char>(c));
  }
}

ApprovalAnswer parse_approval_answer(std::string_view line) {
  std::string answer = utf8::to_lower(utf8::trim(line));
  if (answer == "y" || answer == "yes" || answer == "是") return ApprovalAnswer::yes;
  if (answer == "a" || answer == "always") return ApprovalAnswer::always;
  return ApprovalAnswer::no;
}

ApprovalAnswer ask_approval(bool headless, std::string_view description, std::string_view reason,
                            const std::vector<SegmentVerdict>& segments, std::FILE* in,
                            std::FILE* out, std::FILE* err) {
  // What the user is asked to judge is shown with its control characters
  // made visible, so that a carriage return or an escape sequence in a
  // command cannot paint over the text; what runs is not changed.
  std::string desc = escape_control_chars(description);
  if (headless) {
    write_all(err, "(无头模式:「" + desc + "」需批准,自动拒绝)\n");
    std::fflush(err);
    return ApprovalAnswer::no;
  }
  std::string box = "\n┌ 待批准:" + desc + "\n│ 原因:" + escape_control_chars(reason) + "\n";
  for (const SegmentVerdict& s : segments) {
    std::string_view color = "\x1b[33m", mark = "?";
    if (s.verdict == Verdict::allow) color = "\x1b[32m", mark = "✓";
    if (s.verdict == Verdict::deny) color = "\x1b[31m", mark = "✗";
    box += "│ " + std::string(color) + std::string(mark) + " " + escape_control_chars(s.text) +
           "\x1b[0m\n";
  }
  box += "└ 允许执行? [y]是 [a]总是允许此类 [N]否 › ";
  write_all(out, box);
  std::fflush(out);
  std::optional<std::string> line = read_line(in);
  if (!line) return ApprovalAnswer::no;
  return parse_approval_answer(*line);
}

ApprovalAnswer ask_approval(bool headless, std::string_view description, std::string_view reason,
                            const std::vector<SegmentVerdict>& segments) {
  return ask_approval(headless, description, reason, segments, stdin, stdout, stderr);
}

void write_stream_text(bool to_stderr, std::string_view text) {
  if (to_stderr) {
    write_all(stderr, text);
    return;
  }
  write_all(stdout, text);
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
