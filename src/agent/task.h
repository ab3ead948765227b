// One task of the user (with the verify command rerun after changes) and
// the read-only planning run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent.h"
#include "agent/output.h"
#include "base/json_fwd.h"

namespace kiv {

// Time limit of one verify run.
inline constexpr uint64_t kVerifyTimeoutSecs = 600;
// Verify runs per task.
inline constexpr uint32_t kMaxVerifyRuns = 3;

// Appends the task to the conversation, runs the turn loop with the full
// tool list and then the verify loop. `verify_timeout_secs` is the time
// limit of each verify run.
void run_task(Agent& agent, Conversation& conversation, std::string task, AgentOutput& output,
              uint64_t verify_timeout_secs = kVerifyTimeoutSecs);

// Runs the verify command while files changed, at most three times, handing
// each failure back to the model for a repair run with `tools`.
void run_verify_loop(Agent& agent, Conversation& conversation, AgentOutput& output,
                     const json& tools, uint64_t timeout_secs = kVerifyTimeoutSecs);

// The user message of a verify failure.
std::string verify_failed_message(std::string_view command, int exit_code,
                                  std::string_view output_text);

// The task wrapped for a planning run.
std::string plan_mode_message(std::string_view task);

// A read-only planning run: the plan is the last assistant message of the
// conversation afterwards. `plan_mode` is set only while it runs.
void run_plan_task(Agent& agent, Conversation& conversation, std::string_view task,
                   AgentOutput& output);

}  // namespace kiv
