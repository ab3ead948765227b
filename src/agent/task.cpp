/*
 * Drives one user task: run_task adds the task to the conversation, clears files_changed and
 * plan_mode, runs the turn loop, then hands over to run_verify_loop. The verify loop reruns the
 * configured command only while the model has changed files, feeding each failure back as a user
 * message and logging every result to the audit log. run_plan_task instead runs the loop with
 * read-only tools, with plan_mode held true by PlanModeGuard for the duration.
 */
#include "agent/task.h"

#include <utility>

#include "agent/loop.h"
#include "agent/tool_defs.h"
#include "base/json.h"
#include "base/process.h"
#include "base/utf8.h"
#include "context/compact.h"
#include "tools/shell.h"
#include "store/audit_log.h"

namespace kiv {

namespace {

// Clears `plan_mode` however the planning run ends.
class PlanModeGuard {
 public:
  // The destructor clears plan_mode even when the loop throws.
  explicit PlanModeGuard(Agent& agent) : agent_(agent) { agent_.plan_mode = true; }
  ~PlanModeGuard() { agent_.plan_mode = false; }
  PlanModeGuard(const PlanModeGuard&) = delete;
  PlanModeGuard& operator=(const PlanModeGuard&) = delete;

 private:
  Agent& agent_;
};

}  // namespace

std::string verify_failed_message(std::string_view command, int exit_code,
                                  std::string_view output_text) {
  std::string msg = "<verify-failed cmd=\"";
  msg += command;
  msg += "\" exit=\"" + std::to_string(exit_code) + "\">\n";
  msg += "自检命令失败,请先定位并修复到它通过,再算完成(不要绕过或删测试)。命令输出:\n";
  msg += output_text;
  msg += "\n</verify-failed>";
  return msg;
}

std::string plan_mode_message(std::string_view task) {
  return marked(kPlanModeMarker,
                "当前是计划模式:你只有读取与检索工具,禁止任何修改与命令执行。请充分调研代码,"
                "然后输出一份编号执行计划,每步写明:涉及文件、改动要点、如何验证。计划要可直接照做,"
                "最后不要问「是否执行」,输出计划即止。") +
         "\n\n任务:" + std::string(task);
}

void run_task(Agent& agent, Conversation& conversation, std::string task, AgentOutput& output,
              uint64_t verify_timeout_secs) {
  uint64_t n = agent.mcp.tools.size();
  uint64_t cap = agent.mcp_max_active_tools;
  // A cap of zero disables the notice; with 120 tools and a cap of 40 the notice names top-40.
  if (cap != 0 && n > cap) {
    std::string c = std::to_string(cap);
    output.notice("🔧 MCP 工具 " + std::to_string(n) + " 个(>上限 " + c + "),本轮按相关性优选 top-" +
                  c + "(无匹配则全带)");
  }
  // The tool list is built from the task text before the task is moved into the history.
  json tools = tool_definitions(agent, false, task);
  conversation.history.push_back(ChatMessage::user(std::move(task)));
  // Clearing files_changed first means the verify loop acts only on changes made during this task.
  agent.files_changed = false;
  agent.plan_mode = false;
  run_agent_loop(agent, conversation.history, conversation.todos, false, output, tools);
  run_verify_loop(agent, conversation, output, tools, verify_timeout_secs);
}

void run_verify_loop(Agent& agent, Conversation& conversation, AgentOutput& output,
                     const json& tools, uint64_t timeout_secs) {
  // No command, or one of only white space, means no verification.
  if (!agent.verify_command || utf8::trim(*agent.verify_command).empty()) return;
  // Used as configured from here on: what runs, what is shown and recorded.
  const std::string command = *agent.verify_command;
  // Each attempt runs the command once and each failure is followed by a repair run, so with
  // kMaxVerifyRuns of 3 the loop ends after the third repair run without checking it again.
  for (uint32_t attempt = 1; attempt <= kMaxVerifyRuns; ++attempt) {
    // A repair run that touched no files ends the loop without rerunning the command.
    if (!agent.files_changed) return;
    agent.files_changed = false;
    output.notice("🔍 自检:" + command);
    ShellResult r;
    int code = 0;
    {
      // A Ctrl-C stops the command; its record is written before it ends us.
      InterruptHold hold;
      r = run_shell_command(timeout_secs, agent.project_dir, command);
      // A missing exit code stops all further attempts and is logged as inconclusive rather than
      // as a failure.
      if (!r.exit_code) {
        output.notice("⚠ 自检未能完成(超时或无法运行:" + command + "),未确认通过");
        append_audit_entry(agent.audit, "verify", command, "inconclusive", r.text, "", std::nullopt);
        return;
      }
      code = *r.exit_code;
      if (code == 0) {
        output.notice("✓ 自检通过");
        append_audit_entry(agent.audit, "verify", command, "pass", "自检通过", "", 0);
        return;
      }
      std::string c = std::to_string(code);
      output.notice("✗ 自检失败(exit " + c + "),回灌让模型修复");
      append_audit_entry(agent.audit, "verify", command, "fail", "exit " + c, "", code);
    }
    // r and code are declared outside the block because the failure message is built from them
    // after the hold ends.
    conversation.history.push_back(
        ChatMessage::user(verify_failed_message(command, code, r.text)));
    run_agent_loop(agent, conversation.history, conversation.todos, false, output, tools);
  }
}

void run_plan_task(Agent& agent, Conversation& conversation, std::string_view task,
                   AgentOutput& output) {
  conversation.history.push_back(ChatMessage::user(plan_mode_message(task)));
  // The read-only tool list depends only on how many skills there are.
  json tools = readonly_tool_definitions(agent.skills.size());
  // The guard is made after the message and tools are ready, so plan_mode is true only while the
  // loop runs.
  PlanModeGuard plan(agent);
  run_agent_loop(agent, conversation.history, conversation.todos, false, output, tools);
}

}  // namespace kiv
