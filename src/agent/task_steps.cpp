/*
 * Makes the per-task git checkpoint, possibly in a forked child, and holds back the run's output
 * until it exists. BackgroundCheckpoint forks a child that calls take_task_checkpoint and sends
 * the result back as JSON over a pipe; take polls and reads that pipe, then reaps the child and
 * parses what arrived. CheckpointFirstOutput wraps an AgentOutput and buffers text, notices, tool
 * records and audit warnings until the checkpoint is ready, then announces it and replays them in
 * order; approval requests and file changes wait for it first. run_with_checkpoint ties the two
 * together around one run.
 */
#include "agent/task_steps.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <cstdint>
#include <utility>

#include "base/escape.h"
#include "base/io.h"
#include "base/json.h"
#include "base/utf8.h"
#include "git/runner.h"
#include "store/audit_log.h"
#include "store/checkpoints.h"
#include "store/sessions.h"
#include "term/terminal.h"

namespace kiv {

using term::kYellow;
using term::warn;

// Keeps whole code points until the summed display width would pass 40 columns; control characters
// count zero. Example: a 50-character ASCII task keeps its first 40 characters.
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

TaskCheckpoint take_task_checkpoint(const std::optional<std::filesystem::path>& repo_root, std::string_view task) {
  TaskCheckpoint out;
  CheckpointAttempt attempt = try_checkpoint(repo_root, truncate_to_width(task));
  out.id = attempt.id;
  out.missed = std::move(attempt.missed);
  if (out.id) return out;
  // Inside a repository (also one git cannot read, or another's) the user
  // learns that this task cannot be undone, and why.
  if (repo_root) {
    // An empty cause falls back to a generic git error text.
    out.no_checkpoint = no_checkpoint_text(attempt.cause.empty() ? "git 出错" : attempt.cause);
  } else if (std::string cause = no_repository_cause("."); !cause.empty()) {
    out.no_checkpoint = no_checkpoint_text(cause);
  }
  return out;
}

std::string no_checkpoint_text(std::string_view cause) {
  // Control characters in the cause are escaped before the text reaches the terminal.
  return "未能建立检查点:" + escape_control_chars(cause) + ";本任务没有回滚点";
}

std::string missed_submodules_text(const std::vector<std::string>& missed) {
  std::string names;
  // Names are joined with an enumeration comma and escaped as one string.
  for (const std::string& m : missed) names += (names.empty() ? "" : "、") + m;
  return "子模块不在此检查点中:" + escape_control_chars(names);
}

std::optional<std::string> print_task_checkpoint(const TaskCheckpoint& made) {
  if (!made.id) {
    // Returns the no-checkpoint text when there is one; a made checkpoint returns nothing, even
    // when submodules were missed.
    if (made.no_checkpoint) write_all(stderr, "\x1b[2m(" + *made.no_checkpoint + ")\x1b[0m\n");
    return made.no_checkpoint;
  }
  write_all(stderr, "\x1b[2m(已建检查点 " + *made.id + ";出错可 `kiv checkpoint rollback " + *made.id +
                        "` 回滚)\x1b[0m\n");
  if (!made.missed.empty()) write_all(stderr, "\x1b[2m(" + missed_submodules_text(made.missed) + ")\x1b[0m\n");
  return std::nullopt;
}

namespace {

// What the checkpoint's child may hand over.
constexpr size_t kMaxHandedOver = size_t{1} << 20;

// The checkpoint in the child process: made, handed over on `out`, and the
// child ends there, whatever happens; nothing of the parent's runs in it
// (no destructor, no handler, no flush of the parent's buffers).
[[noreturn]] void make_in_child(int out, pid_t parent, const std::filesystem::path& root, const std::string& task) {
  // code stays 1 unless the whole JSON was written, so an exception also ends the child with
  // failure.
  int code = 1;
  try {
#ifdef __linux__
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    // prctl covers only a parent death after the call, so a parent that already died, leaving a
    // different parent process, makes the child exit at once.
    if (::getppid() != parent) ::_exit(1);
    // The parent's waits move its transfer on and watch for this very
    // checkpoint; this process has neither.
    struct Nothing final : WaitWatcher {
      int fd() const override { return -1; }
      void ready() noexcept override {}
    } nothing;
    PollAlongside plain{AlongsidePoll{}};
    WatchWhileWaiting unwatched{nothing};
    TaskCheckpoint made = take_task_checkpoint(root, task);
    // The checkpoint counter is sent back because the child's copy of memory is lost when it
    // exits, and the parent raises its own counter from it.
    json handed = {{"missed", made.missed}, {"counter", checkpoint_counter_value()}};
    if (made.id) handed["id"] = *made.id;
    if (made.no_checkpoint) handed["no_checkpoint"] = *made.no_checkpoint;
    code = write_all(out, dump_compact(handed)) == 0 ? 0 : 1;
  } catch (...) {
  }
  ::_exit(code);
}

// The result the child handed over; a child that handed none over made no
// checkpoint.
TaskCheckpoint handed_over(std::string_view text) {
  TaskCheckpoint made;
  json handed = parse_json_or_discarded(text);
  // Empty, truncated or non-JSON text means the child ended without a complete answer, reported as
  // an unexpected end.
  if (!handed.is_object()) {
    made.no_checkpoint = no_checkpoint_text("检查点进程意外结束");
    return made;
  }
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto it = handed.find(key);
    if (it == handed.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  made.id = text_of("id");
  made.no_checkpoint = text_of("no_checkpoint");
  if (auto it = handed.find("missed"); it != handed.end() && it->is_array())
    for (const json& m : *it)
      if (m.is_string()) made.missed.push_back(m.get<std::string>());
  if (auto it = handed.find("counter"); it != handed.end() && it->is_number_unsigned())
    raise_checkpoint_counter(it->get<std::uint64_t>());
  // A valid object carrying neither an id nor a failure text is reported the same way.
  if (!made.id && !made.no_checkpoint) made.no_checkpoint = no_checkpoint_text("检查点进程意外结束");
  return made;
}

}  // namespace

BackgroundCheckpoint::~BackgroundCheckpoint() {
  try {
    // A started checkpoint that was never collected is waited for here so the child gets reaped;
    // errors are swallowed because a destructor must not throw.
    if (started_ && !result_) take(true);
  } catch (...) {
  }
}

void BackgroundCheckpoint::start(const std::optional<std::filesystem::path>& repo_root, std::string_view task) {
  // start acts at most once per object.
  if (started_) return;
  started_ = true;
  int fds[2];
  // Without a repository, or when the pipe cannot be made, the checkpoint is taken synchronously
  // and the result is ready at once; O_CLOEXEC keeps the pipe out of programs started later.
  if (!repo_root || ::pipe2(fds, O_CLOEXEC) != 0) {
    result_ = take_task_checkpoint(repo_root, task);
    return;
  }
  // git's answer to a deferred repository lookup is read here, once, and
  // not by every child that would forget it again.
  settle_git_lookups();
  // The task is copied into a string before fork so the child holds its own label.
  const std::string label(task);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // make_in_child never returns, so the child never runs the parent's code below.
    make_in_child(fds[1], parent, *repo_root, label);
  }
  ::close(fds[1]);
  // A failed fork falls back to taking the checkpoint in this process.
  if (pid < 0) {
    ::close(fds[0]);
    result_ = take_task_checkpoint(repo_root, task);
    return;
  }
  pid_ = pid;
  pipe_.reset(fds[0]);
}

// Without waiting, a started checkpoint drains whatever the pipe already holds and reports whether
// the result arrived.
bool BackgroundCheckpoint::ready() { return result_ || (started_ && take(false)); }

const TaskCheckpoint& BackgroundCheckpoint::result() {
  if (!result_) take(true);
  return *result_;
}

bool BackgroundCheckpoint::take(bool wait) {
  while (!result_) {
    if (!pipe_.valid()) {
      // A pipe that is already gone is reported as an unexpected end.
      result_ = handed_over({});
      break;
    }
    pollfd p{pipe_.get(), POLLIN, 0};
    // wait selects an unlimited or zero poll timeout; with zero, an empty pipe returns false and
    // leaves result_ unset.
    int r = ::poll(&p, 1, wait ? -1 : 0);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return false;
    char buf[4096];
    // A poll error is handled like a read error.
    ssize_t n = r < 0 ? -1 : ::read(pipe_.get(), buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n > 0) {
      // Once 1 MiB has arrived further chunks are dropped; the truncated JSON then fails to parse.
      if (received_.size() < kMaxHandedOver) received_.append(buf, static_cast<size_t>(n));
      continue;
    }
    // The child has ended (or its pipe broke): it is reaped and its
    // result taken.
    pipe_.reset();
    if (pid_ > 0) {
      // After a read error the child may still be running, so it is killed before the blocking
      // waitpid.
      if (n < 0) ::kill(pid_, SIGKILL);
      // waitpid is retried only when a signal interrupts it.
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    result_ = handed_over(received_);
  }
  return true;
}

CheckpointFirstOutput::CheckpointFirstOutput(AgentOutput& inner, BackgroundCheckpoint& checkpoint,
                                             std::function<void(const TaskCheckpoint&)> announce)
    : inner_(inner),
      checkpoint_(checkpoint),
      announce_(std::move(announce)),
      watch_(*this) {
  // While output is held, audit failures are buffered in order with the other output; the previous
  // reporter is kept for restoring.
  audit_reporter_ = exchange_audit_failure_reporter([this](const std::string& message) {
    held_.push_back({Held::Kind::audit_warning, message, {}, {}, {}});
  });
}

CheckpointFirstOutput::~CheckpointFirstOutput() {
  try {
    settle();
  } catch (...) {
  }
  // If settle failed, the saved reporter is restored here; on success let_out has already restored
  // it.
  if (!settled_) exchange_audit_failure_reporter(std::move(audit_reporter_));
}

// Returns -1 once settled or after a failure, so waiters stop watching.
int CheckpointFirstOutput::fd() const { return settled_ || failed_ ? -1 : checkpoint_.fd(); }

void CheckpointFirstOutput::ready() noexcept {
  // A write that fails here is thrown at the run's next output.
  try {
    // ready is noexcept, so an exception from flushing is stored and rethrown by the next holding
    // or settle call.
    holding();
  } catch (...) {
    failed_ = std::current_exception();
  }
}

bool CheckpointFirstOutput::holding() {
  if (failed_) std::rethrow_exception(std::exchange(failed_, nullptr));
  if (settled_) return false;
  // Output is held while the checkpoint is not started or not finished; the first call that finds
  // it ready announces it and flushes.
  if (!checkpoint_.started() || !checkpoint_.ready()) return true;
  let_out(true);
  return false;
}

void CheckpointFirstOutput::let_out(bool announce) {
  // settled_ is set before the replay so every later call passes straight to the inner output.
  settled_ = true;
  exchange_audit_failure_reporter(audit_reporter_);
  if (announce) announce_(checkpoint_.result());
  // The buffer is moved out and cleared, so the replay owns the entries and held_ is left empty.
  std::vector<Held> held = std::move(held_);
  held_.clear();
  for (const Held& h : held) {
    switch (h.kind) {
      case Held::Kind::text: inner_.stream_text(h.a); break;
      case Held::Kind::notice: inner_.notice(h.a); break;
      case Held::Kind::record: inner_.tool_record(h.a, h.b, h.c, h.d); break;
      case Held::Kind::audit_warning:
        // Held audit warnings go to the reporter that was in place before this object, in their
        // original order among the other output.
        if (audit_reporter_) audit_reporter_(h.a);
        break;
    }
  }
}

void CheckpointFirstOutput::settle() {
  if (failed_) std::rethrow_exception(std::exchange(failed_, nullptr));
  if (settled_) return;
  // A run that never started its checkpoint has none to wait for.
  if (checkpoint_.started()) checkpoint_.result();
  // A started checkpoint is waited for and announced; for an unstarted one the held output is
  // released without an announcement.
  let_out(checkpoint_.started());
}

void CheckpointFirstOutput::stream_text(std::string_view fragment) {
  if (!holding()) return inner_.stream_text(fragment);
  held_.push_back({Held::Kind::text, std::string(fragment), {}, {}, {}});
}

void CheckpointFirstOutput::notice(std::string_view message) {
  if (!holding()) return inner_.notice(message);
  held_.push_back({Held::Kind::notice, std::string(message), {}, {}, {}});
}

void CheckpointFirstOutput::tool_record(std::string_view decision, std::string_view kind, std::string_view tool_name,
                                        std::string_view target) {
  if (!holding()) return inner_.tool_record(decision, kind, tool_name, target);
  held_.push_back({Held::Kind::record, std::string(decision), std::string(kind), std::string(tool_name),
                   std::string(target)});
}

ApprovalAnswer CheckpointFirstOutput::request_approval(std::string_view description, std::string_view reason,
                                                       const std::vector<SegmentVerdict>& segments) {
  // Approval prompts wait for the checkpoint first, so its announcement and all held output come
  // before the prompt.
  settle();
  return inner_.request_approval(description, reason, segments);
}

void CheckpointFirstOutput::before_change() {
  // Waiting here keeps a file change from happening before the checkpoint exists.
  settle();
  inner_.before_change();
}

void run_with_checkpoint(const Gateway& gateway, const std::optional<std::filesystem::path>& repo_root,
                         std::string_view task, AgentOutput& output,
                         const std::function<void(const TaskCheckpoint&)>& announce,
                         const std::function<void(AgentOutput&)>& run) {
  BackgroundCheckpoint checkpoint;
  CheckpointFirstOutput held(output, checkpoint, announce);
  {
    const std::string label(task);
    // label is captured by value so the start call does not rely on the caller's string view.
    gateway_while_sending(gateway, [&checkpoint, &repo_root, label] { checkpoint.start(repo_root, label); });
    GatewaySettle settle{gateway};
    run(held);
  }
  // settle runs after the block closes so everything held is flushed; if run throws, the
  // destructors of held and checkpoint flush and reap instead.
  held.settle();
}

void save_session_or_warn(const std::filesystem::path& dir, const std::vector<ChatMessage>& history,
                          const std::vector<TodoItem>& todos, std::string_view model, Session& session) {
  TurnSave saved = save_session_after_turn(dir, history, todos, model, session);
  if (saved.failure) warn("⚠ 会话保存失败:" + *saved.failure, kYellow);
  // A session changed by another run is saved under a new id, which the warning reports through
  // session.id.
  if (saved.moved_from)
    warn("⚠ 会话 " + *saved.moved_from + " 已被另一个运行改动,本次另存为新会话 " + session.id, kYellow);
}

// Returns an empty string when no assistant message has text.
std::string last_assistant_text(const std::vector<ChatMessage>& history) {
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (it->role == "assistant" && it->content && !it->content->empty()) return *it->content;
  }
  return {};
}

}  // namespace kiv
