#include "cli/headless.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "agent/task.h"
#include "agent/task_steps.h"
#include "agent/terminal_output.h"
#include "base/error.h"
#include "base/io.h"
#include "cli/structured.h"
#include "term/terminal.h"
#include "git/runner.h"
#include "store/checkpoints.h"
#include "store/sessions.h"

namespace kiv::cli {

using term::write_stream_text;
using term::warn;

std::string event_line(std::string_view type, json object) {
  object["type"] = std::string(type);
  return dump_compact(object) + "\n";
}

namespace {

// Stdout took no more of the run's output (a reader that left, a full
// disk): the run ends. Deliberately no std::exception, so that the
// engine's handlers of failed requests and tools let it pass.
struct StdoutLost {
  int err;
};

// The answer of a text run on stdout; a write that fails ends the run.
void write_answer(std::string_view text) {
  std::clearerr(stdout);
  write_stream_text(false, text);
  if (std::ferror(stdout)) {
    int err = errno;
    throw StdoutLost{err != 0 ? err : EIO};
  }
}

// A text run's terminal output whose answer writes are checked.
class HeadlessTextOutput : public TerminalOutput {
 public:
  using TerminalOutput::TerminalOutput;
  void stream_text(std::string_view fragment) override {
    if (text_to_stderr) {
      TerminalOutput::stream_text(fragment);
    } else {
      write_answer(fragment);
    }
  }
};

// The end of a JSON run that failed (its model request, its schema or its
// structured result): the "error" event is its one final event.
int json_run_failed(std::string_view message) {
  event_error(message);
  return 1;
}

int json_run_failed(const HeadlessRun& run) { return json_run_failed(*run.agent.request_failure); }

}  // namespace

void emit_event(std::string_view type, json object) {
  std::string line = event_line(type, std::move(object));
  std::fflush(stdout);
  // When the reader of the event stream is gone, the remaining events would
  // go nowhere.
  if (int err = write_all(STDOUT_FILENO, line); err != 0) throw StdoutLost{err};
}

void event_start(std::string_view model, std::string_view task) {
  emit_event("start", json{{"model", model}, {"task", task}});
}

void event_text(std::string_view text) { emit_event("text", json{{"text", text}}); }

void event_info(std::string_view message) { emit_event("info", json{{"message", message}}); }

void event_tool(std::string_view name, std::string_view kind, std::string_view target,
                std::string_view decision) {
  emit_event("tool", json{{"decision", decision}, {"kind", kind}, {"name", name}, {"target", target}});
}

void event_approval_denied(std::string_view desc, std::string_view reason) {
  emit_event("approval_denied", json{{"desc", desc}, {"reason", reason}});
}

void event_result_text(std::string_view text) {
  emit_event("result", json{{"status", "completed"}, {"text", text}});
}

void event_result_structured(json value) {
  emit_event("result", json{{"result", std::move(value)}, {"status", "completed"}});
}

void event_error(std::string_view message) { emit_event("error", json{{"message", message}}); }

void event_checkpoint(const TaskCheckpoint& made) {
  if (made.id) {
    emit_event("checkpoint", json{{"id", *made.id}});
    if (!made.missed.empty()) event_info(missed_submodules_text(made.missed));
  } else if (made.no_checkpoint) {
    // Inside a repository (also one git cannot read) the reader learns
    // that this task cannot be undone, and why.
    event_info(*made.no_checkpoint);
  }
}

void JsonEventOutput::stream_text(std::string_view fragment) { event_text(fragment); }

void JsonEventOutput::notice(std::string_view message) { event_info(message); }

void JsonEventOutput::tool_record(std::string_view decision, std::string_view kind,
                                  std::string_view tool_name, std::string_view target) {
  event_tool(tool_name, kind, target, decision);
}

ApprovalAnswer JsonEventOutput::request_approval(std::string_view description, std::string_view reason,
                                                 const std::vector<SegmentVerdict>&) {
  event_approval_denied(description, reason);
  return ApprovalAnswer::no;
}

namespace {

int json_run(HeadlessRun& run, std::string task, JsonEventOutput& output) {
  if (run.cli.plan) {
    run_plan_task(run.agent, run.conversation, task, output);
    if (run.agent.request_failure) return json_run_failed(run);
    event_result_text(last_assistant_text(run.conversation.history));
    return 0;
  }
  // The checkpoint is made while the task runs; its event still comes
  // before any text and before every tool call, and no call that may
  // change files runs before it.
  run_with_checkpoint(run.agent.gateway, run.repo_root, task, output,
                      [](const TaskCheckpoint& made) { event_checkpoint(made); },
                      [&](AgentOutput& held) { run_task(run.agent, run.conversation, task, held); });
  save_session_or_warn(run.sessions_dir, run.conversation.history, run.conversation.todos, run.agent.model,
                       run.session);
  if (run.agent.request_failure) return json_run_failed(run);
  if (!run.cli.output_schema) {
    event_result_text(last_assistant_text(run.conversation.history));
    return 0;
  }
  json value;
  try {
    value = run_structured_output(run.agent, run.conversation.history, load_output_schema(*run.cli.output_schema));
  } catch (const Error& e) {
    return json_run_failed(e.full_text());
  }
  event_result_structured(std::move(value));
  return 0;
}

}  // namespace

int run_headless_json(HeadlessRun& run, std::string task) {
  JsonEventOutput output;
  event_start(run.agent.model, task);
  // Whatever ends the run early, its last line is the "error" event.
  try {
    return json_run(run, std::move(task), output);
  } catch (const Error& e) {
    event_error(e.full_text());
  } catch (const std::exception& e) {
    event_error(json_error_text(e));
  }
  return 1;
}

int run_headless_text(HeadlessRun& run, std::string task) {
  HeadlessTextOutput output(true, run.cli.output_schema.has_value());
  if (run.cli.plan) {
    run_plan_task(run.agent, run.conversation, task, output);
    write_answer("\n");
    return run.agent.request_failure ? 1 : 0;
  }
  // The checkpoint is made while the task runs; its dim line still comes
  // before any text and before every tool call, and no call that may
  // change files runs before it.
  run_with_checkpoint(run.agent.gateway, run.repo_root, task, output,
                      [](const TaskCheckpoint& made) { print_task_checkpoint(made); },
                      [&](AgentOutput& held) { run_task(run.agent, run.conversation, task, held); });
  save_session_or_warn(run.sessions_dir, run.conversation.history, run.conversation.todos, run.agent.model,
                       run.session);
  // The failed request was shown as its notice on stderr.
  if (run.agent.request_failure) {
    if (!run.cli.output_schema) write_answer("\n");
    return 1;
  }
  if (!run.cli.output_schema) {
    write_answer("\n");
    return 0;
  }
  std::optional<json> schema = schema_or_warn(*run.cli.output_schema);
  if (!schema) return 2;
  try {
    json value = run_structured_output(run.agent, run.conversation.history, *schema);
    write_answer(dump_pretty(value) + "\n");
    return 0;
  } catch (const Error& e) {
    std::fflush(stdout);
    warn("✗ 结构化输出失败:" + e.full_text());
    return 1;
  }
}

int run_headless(HeadlessRun& run, const std::optional<std::string>& task) {
  if (!task) {
    std::fflush(stdout);
    std::fputs("无头模式需要任务:kiv -p \"<任务>\"\n", stderr);
    return 2;
  }
  try {
    return run.cli.json ? run_headless_json(run, *task) : run_headless_text(run, *task);
  } catch (const StdoutLost& lost) {
    // A reader that left early knows why; anything else is told once.
    if (lost.err != EPIPE) warn("✗ 无法写出到标准输出,运行中止:" + Error::from_errno(lost.err).full_text());
    return 1;
  }
}

}  // namespace kiv::cli
