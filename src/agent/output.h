// How an agent run reports: the streamed answer, notices, records of allowed
// tool calls and questions for approval. One value serves a whole run, its
// sub-agents included. Every text is handed over as it is; each writer makes
// it safe for its medium (the terminal escapes, an event stream quotes).
#pragma once

#include <string_view>
#include <vector>

#include "trust/approval.h"
#include "trust/decision.h"

namespace kiv {

class AgentOutput {
 public:
  virtual ~AgentOutput() = default;
  // One content fragment of a streamed reply.
  virtual void stream_text(std::string_view fragment) = 0;
  // One notice line (no line break).
  virtual void notice(std::string_view message) = 0;
  // An allowed call about to run: decision "allow" (or "ask" after an
  // approval), audit kind name, tool name as called, target.
  virtual void tool_record(std::string_view decision, std::string_view kind,
                           std::string_view tool_name, std::string_view target) = 0;
  // Blocks until the answer is known.
  virtual ApprovalAnswer request_approval(std::string_view description, std::string_view reason,
                                          const std::vector<SegmentVerdict>& segments) = 0;
  // Called before a call that may change files runs: what has to happen
  // first (the task's checkpoint, made meanwhile) has happened when it
  // returns. Calls that cannot write (reads, lines the kernel holds to
  // reading) run without it.
  virtual void before_change() {}
};

}  // namespace kiv
