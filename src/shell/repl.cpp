/*
 * The interactive shell runs in two stages. run_interactive prints the start notices and runs the
 * optional initial task, then hands over to run_repl. run_repl reads one line at a time, repairs
 * stray bytes with utf8::lossy and passes the line to dispatch, which routes it to a handler by
 * its classified command. Every handler works on the one ShellState. The task, clear, compact and
 * shell-command handlers end with save, so the session on disk follows those changes.
 */
#include "shell/repl.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "agent/compaction.h"
#include "agent/gated.h"
#include "agent/task.h"
#include "agent/task_steps.h"
#include "base/error.h"
#include "base/escape.h"
#include "base/line_reader.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "base/version.h"
#include "shell/at_refs.h"
#include "shell/banner.h"
#include "shell/plan_flow.h"
#include "shell/dispatch.h"
#include "shell/mcp_commands.h"
#include "term/output.h"
#include "shell/pages.h"
#include "commands/checkpoint_cmd.h"
#include "commands/commit_cmd.h"
#include "commands/config_pages.h"
#include "commands/sessions_cmd.h"
#include "commands/update.h"
#include "context/compact.h"
#include "gateway/gateway.h"
#include "git/runner.h"
#include "git/snapshot.h"
#include "store/checkpoints.h"
#include "store/sessions.h"
#include "tools/builtin_tools.h"

namespace kiv::shell {

using term::put_text;
using term::put_answer;
using term::put_dim;
using term::visible_text;

namespace fs = std::filesystem;

namespace {

// Characters of a shell command's output that go into the conversation whole.
constexpr size_t kShellOutputContextChars = 2000;

void out(std::string_view text) { put_text(stdout, text); }

void err(std::string_view text) {
  // Flushing stdout first keeps earlier buffered stdout text ahead of this stderr line when both
  // streams share one terminal.
  std::fflush(stdout);
  put_text(stderr, text);
}

void dim_notice(std::string_view text) {
  std::fflush(stdout);
  put_dim(stderr, text);
}

// When errno is 0 the error becomes EIO, so the thrown Error never carries a zero code.
[[noreturn]] void throw_stream_error(int err_no) { throw Error::from_errno(err_no != 0 ? err_no : EIO); }

// A failed save is only a warning; the shell keeps running with the history still in memory.
void save(ShellState& s) {
  save_session_or_warn(s.sessions_dir, s.conversation.history, s.conversation.todos, s.agent.model,
                       s.session);
}

// The at-sign references of a typed task attached, with the notes they
// give, to be shown after the task's checkpoint line.
std::string expand_references_quietly(const std::string& text, const fs::path& project_dir,
                                      std::string& notes) {
  // The notes are collected in a memory stream instead of being printed, so the caller can print
  // them after the checkpoint line.
  char* buffer = nullptr;
  size_t size = 0;
  std::FILE* stream = ::open_memstream(&buffer, &size);
  // If the memory stream cannot be opened, the notes go straight to stdout. `notes` then stays
  // empty, and they appear before the checkpoint line.
  if (!stream) return expand_at_references(text, project_dir, stdout);
  std::string expanded;
  try {
    expanded = expand_at_references(text, project_dir, stream);
  } catch (...) {
    std::fclose(stream);
    std::free(buffer);
    throw;
  }
  // The stream is closed before `buffer` and `size` are read, because open_memstream updates them
  // on flush or close.
  std::fclose(stream);
  notes.assign(buffer, size);
  std::free(buffer);
  return expanded;
}

// One task: checkpoint labelled with the text as given, the run, the save.
// The checkpoint is made while the task runs; its dim line still comes
// first (the notes of a typed task's references after it), and no call
// that may change files runs before the snapshot.
void run_shell_task(ShellState& s, const std::string& text, bool typed = false) {
  std::string notes;
  // Only lines typed at the prompt get their references expanded. The initial task and voice text
  // run exactly as given.
  std::string task = typed ? expand_references_quietly(text, s.project_dir, notes) : text;
  run_with_checkpoint(
      s.agent.gateway, s.repo_root, text, s.output,
      [&s, &notes](const TaskCheckpoint& made) {
        s.task_missed_checkpoint = print_task_checkpoint(made).has_value();
        if (!notes.empty()) out(notes);
      },
      [&](AgentOutput& held) { run_task(s.agent, s.conversation, std::move(task), held); });
  save(s);
}

void do_clear(ShellState& s) {
  auto& history = s.conversation.history;
  // Only a system message stays: after resuming a history without one,
  // nothing does.
  bool keep = !history.empty() && history.front().role == "system";
  // For example, a history of system, user, assistant erases from index 1 and leaves one message.
  // A history of user, assistant erases everything.
  history.erase(history.begin() + (keep ? 1 : 0), history.end());
  s.conversation.todos.clear();
  save(s);
  out("(已清空对话与待办)\n");
}

void do_diff(ShellState& s, const std::string& arg) {
  // A repository kiv's own git does not act on is said so, with why.
  if (std::string refusal = repository_refusal(s.repo_root, s.project_dir); !refusal.empty()) {
    out("(" + visible_text(refusal) + ",无法 diff)\n");
    return;
  }
  if (!s.repo_root) {
    out("(当前目录不是 git 仓库,无法 diff)\n");
    return;
  }
  // A bare "/diff", "head" and "HEAD" all compare against HEAD. A repository without any commit
  // has no HEAD, so the user is pointed to "/diff cp".
  if (arg.empty() || arg == "head" || arg == "HEAD") {
    if (!repository_has_commit(*s.repo_root)) {
      out("(仓库还没有提交,无法对比 HEAD;可用 /diff cp 对比最近检查点)\n");
      return;
    }
    print_working_tree_diff(s.project_dir, s.repo_root, "HEAD", "HEAD(未提交改动)", stdout, stderr);
    return;
  }
  // Four spellings select the newest checkpoint as the base. Without any checkpoint the user is
  // told to diff against HEAD instead.
  if (arg == "cp" || arg == "ckpt" || arg == "checkpoint" || arg == "检查点") {
    std::optional<std::string> ref = latest_checkpoint_ref(s.repo_root);
    if (!ref) {
      out("(暂无检查点;/diff 可直接对比 HEAD)\n");
      return;
    }
    print_working_tree_diff(s.project_dir, s.repo_root, *ref, "最近检查点(任务开始前)", stdout, stderr);
    return;
  }
  out("用法:/diff 对比 HEAD · /diff cp 对比最近检查点(未知参数「" + visible_text(arg) + "」)\n");
}

void do_export(ShellState& s, const std::string& arg) {
  std::optional<std::string> given;
  // An empty argument is passed as no name at all, not as an empty name.
  if (!arg.empty()) given = arg;
  fs::path path = export_file_name(given, s.session.id, s.project_dir);
  std::string text = render_session_markdown(s.conversation.history, s.session.id, s.session.title,
                                             s.agent.model, s.session.cwd);
  try {
    write_transcript(path, text, s.project_dir);
  } catch (const Error& e) {
    err("✗ 导出失败:" + visible_text(e.full_text()) + "\n");
    return;
  }
  out("✓ 已导出会话到 " + visible_text(path.string()) + "(" + std::to_string(count_user_turns(s.session.history)) +
      " 轮 · 人类可读 Markdown)。防篡改记录见 `kiv audit export`。\n");
}

void do_skills(ShellState& s) {
  const auto& skills = s.agent.skills;
  if (skills.empty()) {
    out("(无技能;放 ~/.kiv/skills/<名>/SKILL.md 或项目 .kiv/skills/)\n");
    return;
  }
  std::string page = "已加载 " + std::to_string(skills.size()) + " 个技能:\n";
  for (const SkillDoc& skill : skills) {
    page += "  " + escape_control_chars(skill.name) + " — " + escape_control_chars(skill.description);
    // The tool count is shown only for skills that list allowed tools.
    if (!skill.allowed_tools.empty()) page += "  [工具×" + std::to_string(skill.allowed_tools.size()) + "]";
    page += "\n";
  }
  out(page);
}

void do_compact(ShellState& s, const std::string& focus) {
  s.agent.compaction_suppressed = CompactionState::on;
  // The token estimate is taken before compaction so the notice can report both sizes. The session
  // is saved whether or not compaction succeeded.
  uint32_t before = estimate_tokens(s.conversation.history);
  std::optional<std::string_view> f;
  if (!focus.empty()) f = focus;
  if (compact_history(s.agent, s.conversation.history, s.output, f)) {
    uint32_t after = estimate_tokens(s.conversation.history);
    dim_notice("(已压缩:约 " + std::to_string(before) + " → " + std::to_string(after) + " tokens)");
  } else {
    dim_notice("(压缩未成功,详见上方原因)");
  }
  save(s);
}

void do_voice(ShellState& s) {
  std::optional<std::string> text;
  try {
    text = run_voice_input(s.config.voice_endpoint, s.voice);
  } catch (const Error& e) {
    err("✗ 语音:" + visible_text(e.full_text()) + "\n");
    return;
  }
  // Without text nothing runs. Recognised speech becomes a task that is not treated as typed, so
  // it gets no reference expansion.
  if (!text) return;
  run_shell_task(s, *text);
}

void do_model(ShellState& s, const std::string& name) {
  if (name.empty()) {
    out("(当前模型:" + visible_text(s.agent.model) + ")\n");
    return;
  }
  // The name is taken as typed, without any check. An empty argument only shows the current model.
  s.agent.model = name;
  s.agent.compaction_suppressed = CompactionState::on;
  out("(模型已切换为 " + visible_text(name) + ")\n");
}

void do_mode(ShellState& s, const std::string& arg) {
  if (arg.empty()) {
    out("当前权限模式:" + std::string(permission_mode_label(s.mode)) + "\n");
    out("切换:/mode default(改动逐次询问) · /mode accept-edits(项目内编辑放行) · /mode yolo(除危险命令与 deny "
        "外全放行)\n");
    return;
  }
  std::optional<PermissionMode> mode = parse_permission_mode(arg);
  if (!mode) {
    out("未知模式「" + visible_text(arg) + "」。可选:default · accept-edits · yolo\n");
    return;
  }
  // The two copies must stay equal: "/permissions" prints from s.mode, while the agent's rules
  // hold their own copy.
  s.mode = *mode;
  s.agent.rules.mode = *mode;
  out("(权限模式已切换为 " + std::string(permission_mode_label(*mode)) + ")\n");
}

void do_shell_command(ShellState& s, const std::string& command) {
  using Kind = GatedCommandOutcome::Kind;
  if (command.empty()) {
    out("用法:!<命令>  或  /run <命令>(单条命令走信任门+审计,输出进入上下文)\n");
    return;
  }
  // A denied or cancelled command adds nothing to the history and is not saved. Only the output of
  // a command that ran goes into the conversation, as a user message.
  GatedCommandOutcome r = run_gated_command(s.agent, command, s.output);
  if (r.kind == Kind::denied) {
    out("(命令被权限策略拒绝:" + visible_text(r.text) + ")\n");
    return;
  }
  if (r.kind == Kind::cancelled) {
    out("(已取消)\n");
    return;
  }
  put_answer(stdout, r.text);
  out("\n");
  s.conversation.history.push_back(ChatMessage::user(shell_output_message(command, r.text)));
  save(s);
}

// Runs one line; false when the loop ends.
bool dispatch(ShellState& s, const std::string& line) {
  using C = ShellCommand;
  // classify_line decides the command and splits off its argument. Every case except quit returns
  // true, so the loop goes on after each handler.
  ClassifiedLine c = classify_line(line);
  switch (c.command) {
    case C::blank:
      break;
    case C::quit:
      return false;
    case C::undo:
      repl_undo(s.repo_root, s.agent.audit, s.task_missed_checkpoint);
      break;
    case C::copy:
      repl_copy(s.conversation);
      break;
    case C::context:
      out(context_page(context_usage(s.agent, s.conversation)));
      break;
    case C::clear:
      do_clear(s);
      break;
    case C::todos:
      // An empty list shows as an empty line.
      out((s.conversation.todos.empty() ? std::string() : visible_text(render_todo_list(s.conversation.todos))) +
          "\n");
      break;
    case C::checkpoints:
      print_checkpoint_list(s.repo_root, stdout);
      break;
    case C::diff:
      do_diff(s, c.argument);
      break;
    case C::mcp:
      repl_mcp(c.argument, s.agent);
      break;
    case C::permissions:
      print_permission_rules(s.config.permissions, s.mode, s.project_dir, stdout);
      break;
    case C::export_:
      do_export(s, c.argument);
      break;
    case C::memory:
      repl_memory(c.argument, s.agent, s.conversation);
      break;
    case C::skills:
      do_skills(s);
      break;
    case C::compact:
      do_compact(s, c.argument);
      break;
    case C::help:
      out(kShellHelpLine);
      break;
    case C::plan:
      if (c.argument.empty()) {
        out("用法:/plan <任务>\n");
      } else {
        // The plan flow shares the task-missed-checkpoint flag with plain tasks, so "/undo" sees
        // the state after whichever task ran last.
        run_plan_flow(s.agent, s.conversation, s.repo_root, s.output, c.argument, s.task_missed_checkpoint);
      }
      break;
    case C::voice:
      do_voice(s);
      break;
    case C::model:
      do_model(s, c.argument);
      break;
    case C::mode:
      do_mode(s, c.argument);
      break;
    case C::shell:
      do_shell_command(s, c.argument);
      break;
    case C::commit: {
      std::optional<std::string> message;
      if (!c.argument.empty()) message = c.argument;
      // The commit command is called even outside a repository. It is told whether a repository
      // root was found.
      run_commit(message, s.agent, s.output, s.repo_root.has_value());
      break;
    }
    case C::unknown:
      out(unknown_command_hint(c.argument));
      break;
    case C::task:
      // Only here is typed=true passed, so at-sign references are expanded just for lines typed at
      // the prompt.
      run_shell_task(s, c.argument, true);
      break;
  }
  return true;
}

}  // namespace

// Text is measured in characters after the lossy repair, so a multi-byte character is never split.
// For example, 2500 characters of output give the first 2000, the "(已截断)" label and a trailing
// "\n……". The command itself is inserted as given between backticks.
std::string shell_output_message(std::string_view command, std::string_view output) {
  std::string text = utf8::lossy(output);
  if (utf8::char_count(text) <= kShellOutputContextChars) {
    return "[!命令输出] 在终端执行了 `" + std::string(command) + "`,输出:\n" + text;
  }
  return "[!命令输出] 在终端执行了 `" + std::string(command) + "`,输出(已截断):\n" +
         std::string(utf8::take_chars(text, kShellOutputContextChars)) + "\n……";
}

void run_repl(ShellState& s) {
  for (;;) {
    out("\n› ");
    // The prompt has to be visible before read_input_line blocks. A failed flush throws.
    if (std::fflush(stdout) != 0) throw_stream_error(errno);
    // The HTTP library loads, and git answers the repository lookup, while
    // the prompt waits for the user to type, not before it shows.
    InputLine got = read_input_line(stdin, [&s] {
      gateway_warm_up(s.agent.gateway);
      settle_git_lookups();
    });
    if (got.status == InputLine::Status::error) throw_stream_error(got.error);
    // End of input ends the loop normally, while a read error throws. Both are checked before the
    // text is used.
    if (got.status == InputLine::Status::end) return;
    // A stray byte neither ends the session nor reaches a request.
    if (!dispatch(s, utf8::lossy(got.text))) return;
  }
}

void run_interactive(ShellState& s, const ShellStart& start) {
  // Checkpoints are on where tasks get them: a repository kiv's own git
  // acts on. git's own answer to the lookup comes while the prompt waits;
  // should it refuse the repository after all, the first task says so.
  const bool checkpoints_on = s.repo_root && snapshot_refusal(own_repository_as_found(*s.repo_root)).empty();
  print_banner(kProgramVersion, s.agent.model, mode_label(s.mode), checkpoints_on, s.agent.skills.size(),
               s.agent.mcp.tools.size());
  // The first-run notice and the missing-key warning are never shown together; a first run takes
  // precedence.
  check_update_at_start();
  std::string config_path = visible_text(global_config_path().string());
  if (start.first_run) {
    out("· 首次运行:已在 " + config_path + " 生成配置模板;填入 api_key(或设环境变量 KIV_API_KEY)后即可使用。\n");
  } else if (!s.config.api_key) {
    out("⚠ 未配置 API Key:请设置 KIV_API_KEY 或写入 " + config_path + "\n");
  }
  if (start.initial_task) {
    // The plan option does nothing without an initial task. Either way the prompt loop starts
    // after the initial task has finished.
    if (start.plan) {
      run_plan_flow(s.agent, s.conversation, s.repo_root, s.output, *start.initial_task, s.task_missed_checkpoint);
    } else {
      run_shell_task(s, *start.initial_task);
    }
  }
  run_repl(s);
}

}  // namespace kiv::shell
