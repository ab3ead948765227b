/*
 * Runs a read-only planning task, then asks on stdout whether to carry the plan out. A "yes"
 * answer runs kPlanApprovedTask in the same conversation through run_with_checkpoint. Any other
 * answer leaves the plan in the history and prints a dim hint.
 */
#include "shell/plan_flow.h"

#include <cerrno>
#include <cstdio>

#include "agent/task.h"
#include "agent/task_steps.h"
#include "base/error.h"
#include "base/line_reader.h"
#include "gateway/gateway.h"
#include "term/output.h"
#include "trust/approval.h"

namespace kiv::shell {

using term::put_text;
using term::put_dim;

void run_plan_flow(Agent& agent, Conversation& conversation,
                   const std::optional<std::filesystem::path>& repo_root, AgentOutput& output,
                   const std::string& task, bool& task_missed_checkpoint) {
  put_dim(stdout, "(计划模式:只读调研,不会改动任何文件)");
  run_plan_task(agent, conversation, task, output);
  put_text(stdout, "\n执行该计划? [y]执行 [N]留在对话继续讨论 › ");
  // The question must be on screen before the blocking read. A failed flush that left errno at 0
  // is reported as EIO, so the thrown error always carries a code.
  if (std::fflush(stdout) != 0) {
    int err = errno;
    throw Error::from_errno(err != 0 ? err : EIO);
  }
  InputLine answer = read_input_line(stdin);
  if (answer.status == InputLine::Status::error) throw Error::from_errno(answer.error != 0 ? answer.error : EIO);
  if (is_yes_answer(answer.text)) {
    // The checkpoint is made while the run goes on; its dim line still
    // comes first and no call that may change files runs before it.
    run_with_checkpoint(
        agent.gateway, repo_root, task, output,
        [&task_missed_checkpoint](const TaskCheckpoint& made) {
          // This is the same flag that run_shell_task sets, and a later "/undo" reads it.
          task_missed_checkpoint = print_task_checkpoint(made).has_value();
        },
        [&](AgentOutput& held) { run_task(agent, conversation, kPlanApprovedTask, held); });
    return;
  }
  put_dim(stdout, "(计划已保留在对话中,可继续讨论或 /plan 重新规划)");
}

}  // namespace kiv::shell
