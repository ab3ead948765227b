/*
 * Sends an agent run's output to the terminal: streamed answer fragments to the stream
 * text_to_stderr picks, notices dimmed on stderr, approvals through ask_approval; tool records are
 * dropped.
 */
#include "agent/terminal_output.h"

#include "term/terminal.h"

namespace kiv {

using term::kDim;
using term::write_notice;
using term::write_stream_text;

void TerminalOutput::stream_text(std::string_view fragment) {
  write_stream_text(text_to_stderr, fragment);
}

void TerminalOutput::notice(std::string_view message) { write_notice(stderr, message, kDim); }

// Nothing to show: each call is already shown by the "⚙" notice the caller writes right after its
// record.
void TerminalOutput::tool_record(std::string_view, std::string_view, std::string_view,
                                 std::string_view) {}

ApprovalAnswer TerminalOutput::request_approval(std::string_view description, std::string_view reason,
                                                const std::vector<SegmentVerdict>& segments) {
  return ask_approval(headless, description, reason, segments);
}

}  // namespace kiv
