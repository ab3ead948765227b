// An AgentOutput for tests: records every call in order and answers approval
// requests from a script (No once the script is used up).
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "agent/output.h"

namespace kiv::test {

struct OutputCall {
  std::string op;  // "text", "notice", "tool", "approval"
  std::vector<std::string> args;
  std::vector<SegmentVerdict> segments;  // approval only
};

class RecordingOutput : public AgentOutput {
 public:
  std::vector<OutputCall> calls;
  std::deque<ApprovalAnswer> answers;

  void stream_text(std::string_view fragment) override {
    calls.push_back({"text", {std::string(fragment)}, {}});
  }
  void notice(std::string_view message) override {
    calls.push_back({"notice", {std::string(message)}, {}});
  }
  void tool_record(std::string_view decision, std::string_view kind, std::string_view tool_name,
                   std::string_view target) override {
    calls.push_back({"tool",
                     {std::string(decision), std::string(kind), std::string(tool_name),
                      std::string(target)},
                     {}});
  }
  ApprovalAnswer request_approval(std::string_view description, std::string_view reason,
                                  const std::vector<SegmentVerdict>& segments) override {
    calls.push_back({"approval", {std::string(description), std::string(reason)}, segments});
    if (answers.empty()) return ApprovalAnswer::no;
    ApprovalAnswer a = answers.front();
    answers.pop_front();
    return a;
  }

  // The notices in order.
  std::vector<std::string> notices() const {
    std::vector<std::string> out;
    for (const auto& c : calls)
      if (c.op == "notice") out.push_back(c.args[0]);
    return out;
  }
  // All streamed text joined.
  std::string text() const {
    std::string out;
    for (const auto& c : calls)
      if (c.op == "text") out += c.args[0];
    return out;
  }
};

}  // namespace kiv::test
