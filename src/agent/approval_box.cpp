#include "agent/approval_box.h"

#include <optional>
#include <string>

#include "base/escape.h"
#include "base/io.h"
#include "base/line_reader.h"
#include "store/audit_log.h"

namespace kiv {

ApprovalAnswer ask_approval(bool headless, std::string_view description, std::string_view reason,
                            const std::vector<SegmentVerdict>& segments, std::FILE* in,
                            std::FILE* out, std::FILE* err) {
  // What the user is asked to judge is shown with its control characters
  // made visible, so that a carriage return or an escape sequence in a
  // command cannot paint over the text; what runs is not changed.
  if (headless) {
    // Quoted as the audit record keeps it: a command of megabytes is not
    // copied whole onto the terminal.
    write_all(err, "(无头模式:「" + escape_control_chars(audit_target(description)) + "」需批准,自动拒绝)\n");
    std::fflush(err);
    return ApprovalAnswer::no;
  }
  std::string desc = escape_control_chars(description);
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
  // Only a line typed after the box was seen answers it.
  discard_typed_ahead(in);
  std::optional<std::string> line = read_line(in);
  if (!line) return ApprovalAnswer::no;
  return parse_approval_answer(*line);
}

ApprovalAnswer ask_approval(bool headless, std::string_view description, std::string_view reason,
                            const std::vector<SegmentVerdict>& segments) {
  return ask_approval(headless, description, reason, segments, stdin, stdout, stderr);
}

}  // namespace kiv
