/*
 * Runs a command the user typed under the same policy as the model's calls: the trimmed text is
 * rated by decide_permission, refused or put to the user through the output, and, once allowed,
 * run in the project directory and logged. A blank command returns at once with no audit entry;
 * the deny, reject and ran paths each write exactly one.
 */
#include "agent/gated.h"

#include <vector>

#include "agent/tool_calls.h"
#include "base/process.h"
#include "base/utf8.h"
#include "tools/shell.h"
#include "store/audit_log.h"
#include "trust/decision.h"
#include "trust/rules.h"

namespace kiv {

GatedCommandOutcome run_gated_command(Agent& agent, std::string_view command, AgentOutput& output) {
  using Kind = GatedCommandOutcome::Kind;
  std::string cmd(utf8::trim(command));
  if (cmd.empty()) return {Kind::ran, "(空命令)"};

  std::string label = "执行命令 " + cmd;
  PermissionDecision decision = decide_permission(agent.rules, ActionKind::bash, cmd);
  // The audit tier of a command that runs; it becomes "ask" only after the user approved.
  std::string_view tier = "allow";
  if (decision.verdict == Verdict::deny) {
    append_audit_entry(agent.audit, "bash", cmd, "deny", decision.reason, "deny", std::nullopt);
    return {Kind::denied, decision.reason};
  }
  if (decision.verdict == Verdict::ask) {
    tier = "ask";
    ApprovalAnswer answer = output.request_approval(label, decision.reason, decision.segments);
    if (answer == ApprovalAnswer::no) {
      append_audit_entry(agent.audit, "bash", cmd, "rejected", "用户拒绝", "ask", std::nullopt);
      return {Kind::cancelled, ""};
    }
    CommandScope scope = command_scope(ActionKind::bash, cmd);
    // An "always" answer saves a rule only when command_scope yields some text; otherwise the
    // approval covers this one run.
    if (answer == ApprovalAnswer::always && !scope.text.empty())
      add_rule_for_action(agent.rules, ActionKind::bash, scope.text, scope.whole);
  }
  output.notice("⚙ " + label);
  // A Ctrl-C stops the command; its record is written before it ends us.
  InterruptHold hold;
  ShellResult r = run_shell_command(std::nullopt, agent.project_dir, cmd, ShellInput::inherit);
  // Logged as "allow" with the exit code even after an approval; the tier field tells the two
  // cases apart.
  append_audit_entry(agent.audit, "bash", cmd, "allow", decision.reason, tier, r.exit_code);
  return {Kind::ran, std::move(r.text)};
}

}  // namespace kiv
