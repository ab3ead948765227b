// Permission rules ("Read(src/**)", "Bash(git status:*)", "Mcp(srv:*)") and
// the rule set that holds them with the permission mode.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trust/permission_action.h"
#include "trust/glob.h"

namespace kiv {

struct PolicyCache;

// In this order: default, accept-edits, yolo.
enum class PermissionMode { default_, accept_edits, yolo };

// The mode of a configured mode text: exactly "yolo" or "accept-edits";
// every other text and no text give default.
PermissionMode permission_mode_from_config(const std::optional<std::string>& text);

// How a rule tests an action text.
struct RuleMatcher {
  enum class Type { Prefix, Exact, Glob };
  Type type = Type::Exact;
  // Prefix and Exact: the text; Glob: the pattern it was compiled from.
  std::string text;
  std::shared_ptr<const GlobPattern> glob;  // Glob only
};

struct Rule {
  std::string spec;  // the trimmed rule text, as quoted in reasons
  RuleMatcher matcher;
  ActionKind kind = ActionKind::read;
};

struct RuleSet {
  std::vector<Rule> allow;
  std::vector<Rule> ask;
  std::vector<Rule> deny;
  std::vector<Rule> session_allow;  // granted while the process runs
  std::string project_root;
  PermissionMode mode = PermissionMode::default_;
  // What the decision keeps between calls (directory listings, git
  // configuration); made by the first decision, shared by copies.
  mutable std::shared_ptr<PolicyCache> cache;
};

// Nothing when the text is not a valid rule.
std::optional<Rule> parse_rule_spec(std::string_view text);

struct CompiledRules {
  std::vector<Rule> rules;
  std::vector<std::string> invalid;  // as given, untrimmed
};
CompiledRules compile_rule_list(const std::vector<std::string>& texts);

// Compiles the global lists into `set` (allow, ask, deny in that order) and
// returns the invalid texts in that order.
std::vector<std::string> build_rule_sets(RuleSet& set, const std::vector<std::string>& allow,
                                         const std::vector<std::string>& ask,
                                         const std::vector<std::string>& deny);

// The same, starting from a fresh set for `project_root` and `mode`.
struct BuiltRuleSet {
  RuleSet rules;
  std::vector<std::string> invalid;
};
BuiltRuleSet build_rule_sets(std::string project_root, PermissionMode mode,
                             const std::vector<std::string>& allow,
                             const std::vector<std::string>& ask,
                             const std::vector<std::string>& deny);

// The project file's rules: deny first, then ask. A project's allow list is
// never used. Returns the invalid texts of deny, then of ask.
std::vector<std::string> add_project_rules(RuleSet& set, const std::vector<std::string>& ask,
                                           const std::vector<std::string>& deny);

// Appends "Read(scope)", "Edit(scope)", "Bash(scope:*)" or "Mcp(scope)" to
// the session rules; an invalid text is dropped silently. A read or edit
// scope is a path and matches that path only: its glob characters are
// escaped. A `whole` bash scope is the command alone: "Bash(scope)", none
// when it would read as a prefix rule.
void add_rule_for_action(RuleSet& set, ActionKind kind, std::string_view scope, bool whole = false);

bool rule_matches(const Rule& rule, ActionKind kind, std::string_view text);

}  // namespace kiv
