// The terminal side of an agent run, shared by the interactive shell and
// headless text runs: the streamed answer, notices and the approval box.
#pragma once

#include <string_view>
#include <vector>

#include "agent/output.h"
#include "agent/approval_box.h"
#include "trust/decision.h"

namespace kiv {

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

}  // namespace kiv
