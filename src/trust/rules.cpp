#include "trust/rules.h"

#include "base/paths.h"
#include "base/utf8.h"

namespace kiv {

// Only these exact spellings count; "YOLO" or " yolo" give default.
PermissionMode permission_mode_from_config(const std::optional<std::string>& text) {
  if (text && *text == "yolo") return PermissionMode::yolo;
  if (text && *text == "accept-edits") return PermissionMode::accept_edits;
  return PermissionMode::default_;
}

namespace {

std::optional<Rule> glob_rule(std::string spec, ActionKind kind, const std::string& pattern) {
  auto glob = GlobPattern::compile(pattern);
  if (!glob) return std::nullopt;
  Rule r;
  r.spec = std::move(spec);
  r.kind = kind;
  r.matcher.type = RuleMatcher::Type::Glob;
  r.matcher.text = pattern;
  r.matcher.glob = std::make_shared<const GlobPattern>(std::move(*glob));
  return r;
}

}  // namespace

std::optional<Rule> parse_rule_spec(std::string_view text) {
  std::string_view spec = utf8::trim(text);
  size_t open = spec.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  if (spec.back() != ')') return std::nullopt;
  // Keeps the length below from wrapping; "Read()" passes here but its empty argument is rejected
  // at the next check.
  if (spec.size() < open + 2) return std::nullopt;  // "Read(" alone: no closing parenthesis of its own
  std::string_view name = spec.substr(0, open);
  std::string_view arg = spec.substr(open + 1, spec.size() - open - 2);
  if (arg.empty()) return std::nullopt;

  if (name == "Read" || name == "Edit" || name == "Write") {
    // Write rules become edit rules, so Write(...) and Edit(...) match the same actions.
    ActionKind kind = name == "Read" ? ActionKind::read : ActionKind::edit;
    std::string pattern(arg);
    // Only a leading "~/" is expanded; without a home folder the whole rule is invalid rather than
    // kept with a literal "~".
    if (arg.substr(0, 2) == "~/") {
      auto home = home_dir();
      if (!home) return std::nullopt;
      pattern = utf8::lossy((*home / fs::path(std::string(arg.substr(2)))).string());
    }
    return glob_rule(std::string(spec), kind, pattern);
  }
  if (name == "Mcp" || name == "MCPTool") {
    return glob_rule(std::string(spec), ActionKind::mcp, std::string(utf8::trim(arg)));
  }
  if (name == "Bash") {
    Rule r;
    r.spec = std::string(spec);
    r.kind = ActionKind::bash;
    // "git status:*" becomes a prefix rule on "git status"; any other text is matched whole, both
    // trimmed.
    if (arg.size() >= 2 && arg.substr(arg.size() - 2) == ":*") {
      r.matcher.type = RuleMatcher::Type::Prefix;
      r.matcher.text = std::string(utf8::trim(arg.substr(0, arg.size() - 2)));
    } else {
      r.matcher.type = RuleMatcher::Type::Exact;
      r.matcher.text = std::string(utf8::trim(arg));
    }
    return r;
  }
  return std::nullopt;
}

CompiledRules compile_rule_list(const std::vector<std::string>& texts) {
  CompiledRules out;
  for (const auto& t : texts) {
    if (auto r = parse_rule_spec(t))
      out.rules.push_back(std::move(*r));
    else
      out.invalid.push_back(t);
  }
  return out;
}

namespace {

void append_compiled(std::vector<Rule>& list, const std::vector<std::string>& texts,
                     std::vector<std::string>& invalid) {
  auto c = compile_rule_list(texts);
  // Appends after any rules already in the list, keeping the given order.
  for (auto& r : c.rules) list.push_back(std::move(r));
  for (auto& t : c.invalid) invalid.push_back(std::move(t));
}

}  // namespace

std::vector<std::string> build_rule_sets(RuleSet& set, const std::vector<std::string>& allow,
                                         const std::vector<std::string>& ask,
                                         const std::vector<std::string>& deny) {
  std::vector<std::string> invalid;
  append_compiled(set.allow, allow, invalid);
  append_compiled(set.ask, ask, invalid);
  append_compiled(set.deny, deny, invalid);
  return invalid;
}

BuiltRuleSet build_rule_sets(std::string project_root, PermissionMode mode,
                             const std::vector<std::string>& allow,
                             const std::vector<std::string>& ask,
                             const std::vector<std::string>& deny) {
  BuiltRuleSet out;
  out.rules.project_root = std::move(project_root);
  out.rules.mode = mode;
  out.invalid = build_rule_sets(out.rules, allow, ask, deny);
  return out;
}

std::vector<std::string> add_project_rules(RuleSet& set, const std::vector<std::string>& ask,
                                           const std::vector<std::string>& deny) {
  std::vector<std::string> invalid;
  // Deny is compiled before ask, so its invalid texts come first in the result.
  append_compiled(set.deny, deny, invalid);
  append_compiled(set.ask, ask, invalid);
  return invalid;
}

namespace {

// A path as a glob that matches that path only.
std::string escaped_path(std::string_view path) {
  // A leading "~" names the file so called, not the home folder.
  std::string out = path.starts_with('~') ? "\\" : "";
  // Each glob character gets a backslash: "a*b" becomes "a\*b". A leading "~" was escaped above,
  // so the parser's "~/" home expansion does not apply.
  for (char c : path) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '{' || c == '}' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

void add_rule_for_action(RuleSet& set, ActionKind kind, std::string_view scope, bool whole) {
  std::string text;
  switch (kind) {
    case ActionKind::read: text = "Read(" + escaped_path(scope) + ")"; break;
    case ActionKind::edit: text = "Edit(" + escaped_path(scope) + ")"; break;
    case ActionKind::bash:
      // "Bash(x:*)" would parse as a prefix rule, wider than the whole command asked for, so
      // nothing is added.
      if (whole && scope.ends_with(":*")) return;
      text = "Bash(" + std::string(scope) + (whole ? ")" : ":*)");
      break;
    case ActionKind::mcp: text = "Mcp(" + std::string(scope) + ")"; break;
  }
  // A text the parser rejects, such as "Read()" from an empty scope, adds no rule.
  if (auto r = parse_rule_spec(text)) set.session_allow.push_back(std::move(*r));
}

bool rule_matches(const Rule& rule, ActionKind kind, std::string_view text) {
  if (rule.kind != kind) return false;
  const auto& m = rule.matcher;
  switch (m.type) {
    case RuleMatcher::Type::Prefix:
      // The prefix must be the whole text or end at a word: "git status" matches "git status -s"
      // but not "git statusx".
      return text == m.text ||
             (text.size() > m.text.size() && text.substr(0, m.text.size()) == m.text &&
              text[m.text.size()] == ' ');
    case RuleMatcher::Type::Exact: return text == m.text;
    case RuleMatcher::Type::Glob: return m.glob && m.glob->matches(text);
  }
  return false;
}

}  // namespace kiv
