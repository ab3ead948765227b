// The interactive shell's pages and small commands: the context page,
// project memory, permission modes, undo and copy.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent.h"
#include "store/audit_log.h"
#include "trust/rules.h"

namespace kiv::shell {

// The figures of the context page.
struct ContextUsage {
  std::string model;
  uint64_t turns = 0;     // user messages
  uint64_t messages = 0;  // all messages
  uint32_t estimate = 0;  // tokens, calibrated
  uint32_t window = 0;
  float factor = 1.0f;
  uint8_t threshold_percent = 85;
};

// ceil((history + tools) × factor) in single precision, saturated to 32 bits
// (negative or not-a-number gives 0).
uint32_t calibrated_estimate(uint32_t history_tokens, uint64_t tool_tokens, float factor);

// The page text; percentages are computed in 64 bits.
std::string context_page(const ContextUsage& usage);

// The figures for an agent and its conversation.
ContextUsage context_usage(const Agent& agent, const Conversation& conversation);

// Rebuilds the system message at the head of the history from the project's
// memory, inserting one when the history does not begin with it.
void refresh_system_message(const Agent& agent, Conversation& conversation);

// "/memory" with its argument text.
void repl_memory(std::string_view args, Agent& agent, Conversation& conversation);

// The mode a "/mode" word names, or none.
std::optional<PermissionMode> parse_permission_mode(std::string_view text);

// "/undo": restores the newest checkpoint after the user confirms.
// `task_missed_checkpoint`: the last task got no checkpoint, so the newest
// one (if any) is older than it.
void repl_undo(const std::optional<std::filesystem::path>& repo_root, AuditLog& audit,
               bool task_missed_checkpoint = false);

// "/copy": copies the last reply.
void repl_copy(const Conversation& conversation);

}  // namespace kiv::shell
