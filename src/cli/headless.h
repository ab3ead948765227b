// Headless runs ("-p"): one task, reported as plain text or as a stream of
// JSON events, one object per line on stdout.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "agent/output.h"
#include "agent/task_steps.h"
#include "base/json_fwd.h"
#include "cli/args.h"
#include "store/session_format.h"

namespace kiv::cli {

// One event line: the object with its "type", compact, keys in byte order.
std::string event_line(std::string_view type, json object);

// Writes one event line to stdout in one write and flushes it. When stdout
// takes it no more (a closed pipe, a full disk) the run is ended: nobody
// reads its events. Only within run_headless.
void emit_event(std::string_view type, json object);

void event_start(std::string_view model, std::string_view task);
void event_text(std::string_view text);
void event_info(std::string_view message);
void event_tool(std::string_view name, std::string_view kind, std::string_view target,
                std::string_view decision);
void event_approval_denied(std::string_view desc, std::string_view reason);
void event_result_text(std::string_view text);
void event_result_structured(json value);
void event_error(std::string_view message);

// Reports the task's checkpoint by its id; inside a repository without
// one, an "info" event says the task has no rollback point.
void event_checkpoint(const TaskCheckpoint& made);

// Reports an agent run as events; every approval request is refused.
class JsonEventOutput : public AgentOutput {
 public:
  void stream_text(std::string_view fragment) override;
  void notice(std::string_view message) override;
  void tool_record(std::string_view decision, std::string_view kind, std::string_view tool_name,
                   std::string_view target) override;
  ApprovalAnswer request_approval(std::string_view description, std::string_view reason,
                                  const std::vector<SegmentVerdict>& segments) override;
};

// What a headless run works with, prepared by the main path.
struct HeadlessRun {
  const Cli& cli;
  Agent& agent;
  Conversation& conversation;
  const std::optional<std::filesystem::path>& repo_root;
  const std::filesystem::path& sessions_dir;
  Session& session;
};

// The two forms; each returns the exit status: 1 when the task's last
// model request failed, when the schema or the structured result failed,
// or when a JSON run ended early on any other failure. A JSON run ends with
// exactly one final event: "result" when it succeeded, "error" otherwise.
int run_headless_json(HeadlessRun& run, std::string task);
int run_headless_text(HeadlessRun& run, std::string task);

// Chooses the form by "--json". Without a task prints the usage hint on
// stderr and returns 2. A run whose stdout takes no more output
// ends at once with status 1 and one line on stderr (none when the reader
// left, EPIPE); the session is not saved then.
int run_headless(HeadlessRun& run, const std::optional<std::string>& task);

}  // namespace kiv::cli
