/*
 * Implements the shell's context page, project memory, permission-mode parsing, undo and copy
 * commands. context_usage gathers counts from the agent and conversation, and calibrated_estimate
 * scales the token estimate by the agent's calibration factor. context_page then formats the
 * result. Memory changes go through KIV.md in the project directory, after which
 * refresh_system_message rebuilds the leading system message so the next task sees them. Memory
 * writes and every undo outcome are recorded in the audit log.
 */
#include "shell/pages.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "agent/prompt.h"
#include "agent/task_steps.h"
#include "agent/tool_defs.h"
#include "base/error.h"
#include "base/json.h"
#include "base/line_reader.h"
#include "base/utf8.h"
#include "shell/clipboard.h"
#include "shell/helpers.h"
#include "term/output.h"
#include "commands/memory_cmd.h"
#include "context/compact.h"
#include "store/checkpoints.h"
#include "trust/approval.h"

namespace kiv::shell {

using term::put_text;
using term::put_dim;
using term::visible_text;

namespace fs = std::filesystem;

namespace {

void out(std::string_view text) { put_text(stdout, text); }

void err(std::string_view text) {
  std::fflush(stdout);
  put_text(stderr, text);
}

constexpr std::string_view kMemoryRefreshed = "(项目记忆已刷新,本会话下一条任务即生效)";

}  // namespace

// The sum and scaling run in float and are rounded up: 1000 history plus 250 tool tokens at factor
// 1.5 gives 1875. NaN or non-positive results give 0, and anything at the uint32_t limit or above
// is clamped to it.
uint32_t calibrated_estimate(uint32_t history_tokens, uint64_t tool_tokens, float factor) {
  float sum = static_cast<float>(static_cast<uint64_t>(history_tokens) + tool_tokens);
  float value = std::ceil(sum * factor);
  if (std::isnan(value) || value <= 0.0f) return 0;
  if (value >= 4294967295.0f) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(value);
}

std::string context_page(const ContextUsage& u) {
  // Integer percent, and 0 when the window is zero; 45000 of 100000 gives 45.
  uint64_t pct = u.window == 0 ? 0 : static_cast<uint64_t>(u.estimate) * 100 / u.window;
  // Twenty cells of five percent each, capped at full: 45 percent fills 9 cells, and 130 percent
  // still fills only 20.
  uint64_t filled = std::min<uint64_t>(pct, 100) / 5;
  std::string bar;
  for (uint64_t i = 0; i < 20; ++i) bar += i < filled ? "█" : "░";
  std::string page = "上下文用量\n";
  page += "  模型    " + visible_text(u.model) + "\n";
  page += "  轮次    " + std::to_string(u.turns) + " 轮 · 历史 " + std::to_string(u.messages) + " 条消息\n";
  page += "  占用    约 " + std::to_string(u.estimate) + " / " + std::to_string(u.window) + " tokens  (" +
          std::to_string(pct) + "%)\n";
  page += "  [" + bar + "]\n";
  // A factor within float epsilon of 1 is treated as uncalibrated.
  if (std::fabs(u.factor - 1.0f) > std::numeric_limits<float>::epsilon()) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(u.factor));
    page += "  校准    已按网关真实用量校准 ×" + std::string(buf) + "\n";
  } else {
    page += "  校准    估算(本会话尚无真实用量回传,发一轮任务后自动校准)\n";
  }
  std::string p = std::to_string(u.threshold_percent);
  // Compared by cross-multiplying, so the rounded percent plays no part. 45000 of 100000 against
  // an 80 percent threshold gives 4500000 < 8000000, which means there is headroom.
  if (static_cast<uint64_t>(u.estimate) * 100 < static_cast<uint64_t>(u.window) * u.threshold_percent) {
    page += "  距 " + p + "% 自动压缩阈值尚有余量;需要时可 /compact 主动压缩。\n";
  } else {
    page += "  ⚠ 已达 " + p + "% 压缩阈值 —— 下轮任务前会自动压缩,或立即 /compact。\n";
  }
  return page;
}

ContextUsage context_usage(const Agent& agent, const Conversation& conversation) {
  // The byte size of the tool definitions' compact JSON. It is turned into tokens below at four
  // bytes each, rounded up, so 10 bytes count as 3.
  uint64_t tool_bytes = dump_compact(tool_definitions(agent, false, "")).size();
  ContextUsage u;
  u.model = agent.model;
  // Each user-role message counts as one turn.
  for (const ChatMessage& m : conversation.history)
    if (m.role == "user") ++u.turns;
  u.messages = conversation.history.size();
  u.estimate = calibrated_estimate(estimate_tokens(conversation.history), (tool_bytes + 3) / 4,
                                   agent.calibration_factor);
  u.window = agent.context_window;
  u.factor = agent.calibration_factor;
  u.threshold_percent = agent.compaction.threshold_percent;
  return u;
}

void refresh_system_message(const Agent& agent, Conversation& conversation) {
  std::string prompt = build_system_prompt(agent.project_dir, agent.skills, agent.weak_model);
  auto& history = conversation.history;
  // An existing leading system message is overwritten in place with its tool-call fields cleared,
  // so this call adds no second system message; otherwise one is inserted at the front.
  if (!history.empty() && history.front().role == "system") {
    history.front().content = std::move(prompt);
    history.front().tool_calls.reset();
    history.front().tool_call_id.reset();
  } else {
    history.insert(history.begin(), ChatMessage::system(std::move(prompt)));
  }
}

void repl_memory(std::string_view args, Agent& agent, Conversation& conversation) {
  fs::path path = fs::path(agent.project_dir) / "KIV.md";
  std::string_view word = args;
  std::string_view text;
  size_t pos = 0;
  // Splits args at its first white-space code point: the part before it is the subcommand and the
  // trimmed rest is the text. "add  use tabs" gives "add" and "use tabs". Without white space, the
  // whole argument is the word.
  while (pos < args.size()) {
    size_t at = pos;
    if (utf8::is_white_space(utf8::decode(args, pos))) {
      word = args.substr(0, at);
      text = utf8::trim(args.substr(at));
      break;
    }
  }
  if (word.empty() || word == "show" || word == "view" || word == "查看") {
    show_project_memory(path, stdout);
    return;
  }
  if (word == "add" || word == "记" || word == "追加") {
    if (text.empty()) {
      out("用法:/memory add <要记住的内容>(追加一条到 KIV.md)\n");
      return;
    }
    bool created = false;
    try {
      created = append_memory_entry(path, text);
    } catch (const Error& e) {
      err("✗ 写入 KIV.md 失败:" + visible_text(e.full_text()) + "\n");
      return;
    }
    // The audit entry and the system message refresh happen only after the append succeeded.
    append_audit_entry(agent.audit, "memory", "KIV.md", "allow",
                       created ? "创建 KIV.md 并追加一条项目记忆" : "追加一条项目记忆", "", std::nullopt);
    refresh_system_message(agent, conversation);
    if (created) {
      out("+ 已创建 KIV.md 并记下:" + visible_text(text) + "\n");
    } else {
      out("✓ 已记下:" + visible_text(text) + "\n");
    }
    put_dim(stdout, kMemoryRefreshed);
    return;
  }
  if (word == "edit" || word == "编辑") {
    // A false result from the editor path means nothing is audited or refreshed.
    if (!edit_project_memory(path, stdout, stderr)) return;
    append_audit_entry(agent.audit, "memory", "KIV.md", "allow", "用户经 $EDITOR 编辑项目记忆", "", std::nullopt);
    refresh_system_message(agent, conversation);
    put_dim(stdout, kMemoryRefreshed);
    return;
  }
  out("未知子命令「" + visible_text(word) + "」;用法:/memory [show|add <内容>|edit]\n");
}

// Matching is exact and case-sensitive; anything else, including empty text, gives nothing.
std::optional<PermissionMode> parse_permission_mode(std::string_view text) {
  if (text == "d" || text == "default") return PermissionMode::default_;
  if (text == "ae" || text == "accept" || text == "acceptedits" || text == "accept-edits")
    return PermissionMode::accept_edits;
  if (text == "y" || text == "yolo") return PermissionMode::yolo;
  return std::nullopt;
}

void repl_undo(const std::optional<fs::path>& repo_root, AuditLog& audit, bool task_missed_checkpoint) {
  // A repository kiv's own git does not act on is said so, with why.
  std::string refusal = checkpoint_refusal(repo_root, ".");
  // Checked before the repository test, so a refusal is reported even when repo_root is set; an
  // empty string means no objection.
  if (!refusal.empty()) {
    out("(" + visible_text(refusal) + ",不回滚)\n");
    return;
  }
  if (!repo_root) {
    out("(当前目录不是 git 仓库,没有检查点可回滚)\n");
    return;
  }
  // The newest checkpoint kiv made here, never one the repository ships;
  // a task that got none (here or in another run) is warned of.
  const LatestCheckpoint latest = latest_own_checkpoint(repo_root);
  // The warning shows if either the caller or the checkpoint store reports a task that got no
  // checkpoint.
  task_missed_checkpoint = task_missed_checkpoint || latest.last_task_missed;
  if (!latest.entry) {
    out(task_missed_checkpoint ? "(暂无检查点:最近的任务未能建立检查点,无法撤销)\n"
                               : "(暂无检查点;还没有可撤销的改动)\n");
    return;
  }
  const CheckpointEntry& newest = *latest.entry;
  // The audit target names the checkpoint; cancel, failure and success below are all recorded
  // under it.
  std::string target = "checkpoint " + newest.id;
  std::string subject = visible_text(newest.subject);
  out("\n┌ 即将撤销上一次改动,回滚工作区到检查点:\n");
  out("│ " + visible_text(newest.id) + "  " + visible_text(newest.when) + "  " + subject + "\n");
  if (task_missed_checkpoint) out("│ 注意:最近的任务未能建立检查点,这个检查点在它之前。\n");
  out("│ 会用快照覆盖当前被跟踪文件的改动(不可逆)。\n");
  out("└ 确认回滚? [y]是 [N]否 › ");
  std::fflush(stdout);
  std::optional<std::string> answer = read_line(stdin);
  // End of input, or any answer is_yes_answer rejects, cancels.
  if (!answer || !is_yes_answer(*answer)) {
    append_audit_entry(audit, "bash", target, "rejected", "/undo 用户取消回滚", "", std::nullopt);
    out("(已取消,未改动任何文件)\n");
    return;
  }
  try {
    restore_checkpoint(repo_root, newest.id);
  } catch (const Error& e) {
    append_audit_entry(audit, "bash", target, "rejected", "/undo 回滚失败", "", std::nullopt);
    err("✗ 回滚失败:" + visible_text(e.full_text()) + "\n");
    return;
  }
  append_audit_entry(audit, "bash", target, "allow", "/undo 确认回滚到最近检查点", "", std::nullopt);
  out("✓ 已撤销:工作区回滚到检查点 " + visible_text(newest.id) + "(" + subject + ")\n");
  out("  · 被跟踪文件的改动已还原;此检查点之后「新建」的文件不会被删除(如需清理请 git status)\n");
}

void repl_copy(const Conversation& conversation) {
  std::string text = last_assistant_text(conversation.history);
  // Text that is only white space counts as nothing to copy.
  if (utf8::trim(text).empty()) {
    out("(没有可复制的内容 —— 还没有助手回复)\n");
    return;
  }
  try {
    std::string method = copy_to_clipboard(text);
    // The count is of characters after invalid UTF-8 is replaced, not of bytes.
    out("(已复制最后一段回复到剪贴板 · " + method + " · " + std::to_string(utf8::char_count(utf8::lossy(text))) +
        " 字符)\n");
  } catch (const Error& e) {
    err("✗ 复制失败:" + visible_text(e.message()) + "\n");
  }
}

}  // namespace kiv::shell
