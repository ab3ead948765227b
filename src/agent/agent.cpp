/*
 * Builds the state an agent run shares, starts a conversation holding only its system message, and
 * rates a model weak or strong, first by an explicit tier and otherwise by substrings of its
 * lowercased name.
 */
#include "agent/agent.h"

#include "base/utf8.h"

namespace kiv {

Agent agent_new(Gateway gateway, std::string model, RuleSet rules, AuditLog audit, std::string project_dir,
                std::vector<SkillDoc> skills, McpRegistry mcp, uint32_t context_window) {
  Agent a;
  // This runs before `model` is moved out below, so the check sees the real name.
  a.weak_model = is_weak_model(model, std::nullopt);
  a.gateway = std::move(gateway);
  a.model = std::move(model);
  a.rules = std::move(rules);
  a.audit = std::move(audit);
  a.project_dir = std::move(project_dir);
  a.skills = std::move(skills);
  a.mcp = std::move(mcp);
  a.context_window = context_window;
  return a;
}

Conversation new_conversation(const std::string& system_prompt) {
  Conversation c;
  c.history.push_back(ChatMessage::system(system_prompt));
  return c;
}

bool is_weak_model(std::string_view model, const std::optional<std::string>& tier) {
  // A tier is trimmed and compared without case; any text other than "strong" or "weak" falls
  // through to the name markers.
  if (tier) {
    std::string t = utf8::ascii_lower(utf8::trim(*tier));
    if (t == "strong") return false;
    if (t == "weak") return true;
  }
  static constexpr std::string_view kMarkers[] = {
      "flash", "haiku", "-mini", "nano", "lite",  "small", "tiny", "gemma", "phi-", "phi3", "phi4",
      "-air",  "instant", "-0.5b", "-1b", "-1.5b", "-2b",  "-3b",  "-4b",  "-7b",  "-8b",  "-9b"};
  std::string name = utf8::ascii_lower(model);
  // This is a plain substring test, so "Qwen-7B-Chat" lowercases to hold "-7b" and counts as weak.
  for (auto m : kMarkers)
    if (name.find(m) != std::string::npos) return true;
  return false;
}

}  // namespace kiv
