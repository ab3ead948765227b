/*
 * Checks which models is_weak_model() classifies as weak, from the tier string or from markers in
 * the model name, and the initial state of a new conversation and agent. The rows expect the tier
 * to be read after trimming and without regard to case. They expect "auto" and a missing tier to
 * fall back to the name. Size markers are judged by number: 8b is weak, while 14b and 70b are not.
 */
#include <gtest/gtest.h>

#include "agent/agent.h"

namespace kiv {
namespace {

TEST(IsWeakModel, TierThenNameMarkers) {
  struct Row {
    const char* model;
    std::optional<std::string> tier;
    bool weak;
  } rows[] = {
      {"acme-7b", " Strong ", false},
      {"acme-chat", "WEAK", true},
      {"acme-chat", "auto", false},
      {"acme-8b", "medium", true},
      {"acme-8b", "", true},
      {"Acme-3-HAIKU", std::nullopt, true},
      {"acme-chat", std::nullopt, false},
      {"acme-3.1-8b", std::nullopt, true},
      {"acme-3.1-70b", std::nullopt, false},
      {"acme2.5-14b", std::nullopt, false},
      {"acme-small-latest", std::nullopt, true},
      {"acme-4o-mini", std::nullopt, true},
      {"acme-4o", std::nullopt, false},
      {"gemini-2.5-flash", std::nullopt, true},
      {"satellite", std::nullopt, true},  // "lite" inside a longer word
  };
  // The model name is printed with each failing row so the row can be found.
  for (const auto& r : rows) EXPECT_EQ(is_weak_model(r.model, r.tier), r.weak) << r.model;
}

TEST(AgentRecord, NewConversationHoldsOnlyTheSystemMessage) {
  Conversation c = new_conversation("prompt");
  ASSERT_EQ(c.history.size(), 1u);
  EXPECT_EQ(c.history[0], ChatMessage::system("prompt"));
  EXPECT_TRUE(c.todos.empty());
  // No tier is given, so "acme-mini" is expected to be weak from its name alone. The last
  // argument, 1000, becomes context_window.
  Agent a = agent_new(gateway_new("http://127.0.0.1:1", std::nullopt), "acme-mini", RuleSet{},
                      AuditLog{}, "/p", {}, McpRegistry{}, 1000);
  EXPECT_TRUE(a.weak_model);
  EXPECT_EQ(a.context_window, 1000u);
  EXPECT_EQ(a.calibration_factor, 1.0f);
  EXPECT_EQ(a.mcp_max_active_tools, 20u);
  EXPECT_EQ(a.compaction.threshold_percent, 85);
}

}  // namespace
}  // namespace kiv
