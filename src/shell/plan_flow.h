// The plan flow of "/plan" and of an interactive initial task with
// "--plan": a read-only planning run, then the question whether to carry
// the plan out.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "agent/agent.h"
#include "agent/output.h"

namespace kiv::shell {

// The task text of the run that carries an approved plan out.
inline constexpr const char* kPlanApprovedTask =
    "用户已批准上述计划。请严格按计划逐步执行,用 todo_write 跟踪每一步,完成后逐项核对验证。";

// Throws Error when the question cannot be flushed or its answer cannot be
// read.
void run_plan_flow(Agent& agent, Conversation& conversation,
                   const std::optional<std::filesystem::path>& repo_root, AgentOutput& output,
                   const std::string& task, bool& task_missed_checkpoint);

}  // namespace kiv::shell
