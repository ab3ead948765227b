// The state of one conversation with the model.
//
// `Agent` is everything a run shares with its sub-agents; the history and
// the todo list live apart in `Conversation`, so that a sub-agent can run
// with a conversation of its own on the same agent, and no code ever holds
// the agent and a reference into its own history as two aliases.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/skill_doc.h"
#include "base/chat.h"
#include "gateway/gateway.h"
#include "mcp/registry.h"
#include "store/audit_log.h"
#include "trust/rules.h"

namespace kiv {

struct CompactionSettings {
  uint64_t retry_delay_secs = 3;
  uint64_t summary_timeout_secs = 120;
  uint64_t min_summary_chars = 200;
  uint32_t max_attempts = 3;
  uint32_t reserve_tokens = 32768;
  uint8_t threshold_percent = 85;
};

// Whether automatic compaction runs, and why it stopped.
enum class CompactionState : uint8_t { on, off_after_failure, off_after_no_gain };

inline constexpr uint32_t kDefaultContextWindow = 128000;
inline constexpr uint64_t kDefaultMcpMaxActiveTools = 20;

struct Agent {
  Gateway gateway;
  std::string model;
  RuleSet rules;
  AuditLog audit;
  std::string project_dir;
  std::vector<SkillDoc> skills;
  McpRegistry mcp;
  std::optional<std::string> verify_command;
  std::optional<uint32_t> max_turns;
  std::set<std::string> skill_grants_asked;
  CompactionSettings compaction;
  uint64_t mcp_max_active_tools = kDefaultMcpMaxActiveTools;  // 0: no cap
  uint32_t context_window = kDefaultContextWindow;
  float calibration_factor = 1.0f;
  bool weak_model = false;
  bool files_changed = false;
  bool plan_mode = false;
  CompactionState compaction_suppressed = CompactionState::on;
  // Why the last turn loop of the conversation (not of a sub-agent) ended
  // on a failed model request; none when it ended otherwise.
  std::optional<std::string> request_failure;
};

struct Conversation {
  std::vector<ChatMessage> history;  // the system message first
  std::vector<TodoItem> todos;
};

Agent agent_new(Gateway gateway, std::string model, RuleSet rules, AuditLog audit, std::string project_dir,
                std::vector<SkillDoc> skills, McpRegistry mcp, uint32_t context_window);

// A conversation holding the one system message and no todo items.
Conversation new_conversation(const std::string& system_prompt);

// True for a weak model: by the tier "weak"/"strong" when given, else by
// markers in the model's name.
bool is_weak_model(std::string_view model, const std::optional<std::string>& tier);

}  // namespace kiv
