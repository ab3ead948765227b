// A working agent for engine tests: a temporary HOME with a real audit log,
// a temporary project folder, the scripted gateway over loopback and a
// recording output.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "base/json.h"
#include "recording_output.h"
#include "support/test_gateway.h"
#include "support/test_support.h"
#include "store/audit_log.h"
#include "trust/rules.h"

namespace kiv::test {

// Builds the rules for the given mode with the extra deny specs. It fails the test when any spec
// is reported invalid.
inline RuleSet rules_for(const fs::path& project, PermissionMode mode,
                         const std::vector<std::string>& deny = {}) {
  BuiltRuleSet built = build_rule_sets(project.string(), mode, {}, {}, deny);
  EXPECT_TRUE(built.invalid.empty());
  return std::move(built.rules);
}

// The member order matters. home, project and gw are constructed before agent, whose initializer
// reads gw.base_url(), project.path() and home.kiv_dir().
struct Engine {
  TempHome home;
  TempDir project;
  TestGateway gw;
  Agent agent;
  Conversation conv;
  RecordingOutput out;

  explicit Engine(PermissionMode mode = PermissionMode::default_,
                  const std::vector<std::string>& deny = {})
      : agent(agent_new(gateway_new(gw.base_url(), std::nullopt), "acme-large",
                        rules_for(project.path(), mode, deny),
                        open_audit_log(home.kiv_dir() / "audit.jsonl"), project.path().string(), {},
                        McpRegistry{}, kDefaultContextWindow)),
        conv(new_conversation("你是 kiv。")) {
    // No pause between compaction retries, so tests do not wait.
    agent.compaction.retry_delay_secs = 0;
    agent.compaction.summary_timeout_secs = 10;
  }

  fs::path audit_path() const { return home.kiv_dir() / "audit.jsonl"; }

  std::vector<AuditEntry> audit() const {
    std::vector<AuditEntry> entries;
    // An absent file gives an empty list without checking the chain.
    if (!fs::exists(audit_path())) return entries;
    std::istringstream in(read_file(audit_path()));
    for (std::string line; std::getline(in, line);) entries.push_back(parse_audit_entry(line));
    // Every read also checks that the hash chain is intact.
    EXPECT_TRUE(verify_audit_chain(audit_path()).intact);
    return entries;
  }

  nlohmann::json messages(size_t request) const {
    return gw.requests().at(request).json().at("messages");
  }

  // The "tool" messages of the conversation: (tool_call_id, content).
  std::vector<std::pair<std::string, std::string>> tool_results() const {
    std::vector<std::pair<std::string, std::string>> out_;
    for (const auto& m : conv.history)
      if (m.role == "tool") out_.emplace_back(m.tool_call_id.value_or(""), m.content.value_or(""));
    return out_;
  }

  // For example, count_ops("approval") tells how many approval prompts were shown.
  size_t count_ops(const std::string& op) const {
    size_t n = 0;
    for (const auto& c : out.calls)
      if (c.op == op) ++n;
    return n;
  }
};

// kind, target, decision, reason, tier, exit of a record, for comparisons.
struct Rec {
  std::string kind, target, decision, reason, tier;
  std::optional<int32_t> exit;
  // The defaulted == compares all six fields, exit included.
  bool operator==(const Rec&) const = default;
};

inline std::vector<Rec> records(const std::vector<AuditEntry>& entries) {
  std::vector<Rec> out;
  for (const auto& e : entries) out.push_back({e.kind, e.target, e.decision, e.reason, e.tier, e.exit});
  return out;
}

// gtest uses this to print a Rec in failure messages. A missing exit prints as "none".
inline void PrintTo(const Rec& r, std::ostream* os) {
  *os << "{" << r.kind << ", " << r.target << ", " << r.decision << ", " << r.reason << ", "
      << r.tier << ", " << (r.exit ? std::to_string(*r.exit) : "none") << "}";
}

// Tool names of the "tools" array of a request body.
inline std::vector<std::string> tool_names(const nlohmann::json& body) {
  std::vector<std::string> names;
  // at() throws when the body has no "tools" key or an entry lacks a function name.
  for (const auto& t : body.at("tools")) names.push_back(t.at("function").at("name"));
  return names;
}

}  // namespace kiv::test
