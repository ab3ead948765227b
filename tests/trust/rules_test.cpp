/*
 * Tests the permission-rule layer through tables. parse_rule_spec turns texts like "Bash(git:*)"
 * into a rule with an action kind, a matcher type, matcher text and the original spec, and
 * rule_matches checks that rule against an action kind and a command or path. GlobPattern backs
 * the Glob matcher type and is tested on its own: every pattern is also tried inside a much larger
 * alternative that must give the same answer. Further tests cover "~/" expansion through a
 * replaceable home lookup, how rule lists are built and ordered with invalid texts reported, the
 * session rules add_rule_for_action records, and reading the permission mode from config.
 */
#include "trust/rules.h"

#include <gtest/gtest.h>

#include "base/paths.h"
#include "support/test_support.h"

namespace kiv {
namespace {

using Type = RuleMatcher::Type;

TEST(RuleCompile, Table) {
  struct Row {
    std::string text;
    ActionKind kind = ActionKind::read;
    Type type = Type::Exact;
    std::string matcher;  // prefix/exact text or glob pattern
    std::string spec;
  };
  const Row rows[] = {
      {"  Read(src/**)\n", ActionKind::read, Type::Glob, "src/**", "Read(src/**)"},
      {"Edit(x)", ActionKind::edit, Type::Glob, "x", "Edit(x)"},
      {"Write(x)", ActionKind::edit, Type::Glob, "x", "Write(x)"},
      {"Mcp( srv:* )", ActionKind::mcp, Type::Glob, "srv:*", "Mcp( srv:* )"},
      {"MCPTool(a:b)", ActionKind::mcp, Type::Glob, "a:b", "MCPTool(a:b)"},
      {"Read( src/** )", ActionKind::read, Type::Glob, " src/** ", "Read( src/** )"},
      {"Read(a(b)c)", ActionKind::read, Type::Glob, "a(b)c", "Read(a(b)c)"},
      {"Bash(git status:*)", ActionKind::bash, Type::Prefix, "git status", "Bash(git status:*)"},
      {"Bash(npm test :*)", ActionKind::bash, Type::Prefix, "npm test", "Bash(npm test :*)"},
      {"Bash(npm test:* )", ActionKind::bash, Type::Exact, "npm test:*", "Bash(npm test:* )"},
      {"Bash(:*)", ActionKind::bash, Type::Prefix, "", "Bash(:*)"},
      {"Bash( )", ActionKind::bash, Type::Exact, "", "Bash( )"},
      {"Bash( git status )", ActionKind::bash, Type::Exact, "git status", "Bash( git status )"},
  };
  // ASSERT_TRUE ends the whole test at the first text that fails to parse, so the field checks
  // never dereference an empty result.
  for (const auto& row : rows) {
    auto rule = parse_rule_spec(row.text);
    ASSERT_TRUE(rule) << row.text;
    EXPECT_EQ(rule->kind, row.kind) << row.text;
    EXPECT_EQ(rule->matcher.type, row.type) << row.text;
    EXPECT_EQ(rule->matcher.text, row.matcher) << row.text;
    EXPECT_EQ(rule->spec, row.spec) << row.text;
  }
  // Each of these yields no rule: a kind name in the wrong case, a space before "(", square
  // brackets, an empty body, text after ")", no parentheses, an unknown kind, or a glob body that
  // does not compile (unclosed class or brace, trailing backslash, reversed range). "Bash()" is
  // refused while "Bash( )" is accepted above.
  for (const char* text : {"read(x)", "READ(x)", "Read (x)", "Read[x]", "Read()", "Bash()", "Read(x)y", "Read", "Shell(ls)", "Read([abc)", "Mcp({a,b)", "Read(a\\)", "Read([z-a])"})
    EXPECT_FALSE(parse_rule_spec(text)) << text;
  // Invalid texts come back verbatim, untrimmed and in input order, and only parsed rules are
  // kept: three texts give two invalid and one rule.
  auto compiled = compile_rule_list({" Read([abc) ", "Read(a)", "Mcp({a,b)"});
  EXPECT_EQ(compiled.invalid, (std::vector<std::string>{" Read([abc) ", "Mcp({a,b)"}));
  EXPECT_EQ(compiled.rules.size(), 1u);
}

TEST(RuleMatch, Table) {
  struct Row {
    std::string rule;
    ActionKind kind;
    std::string text;
    bool matches;
  };
  const Row rows[] = {
      {"Bash(git:*)", ActionKind::bash, "git", true},
      {"Bash(git:*)", ActionKind::bash, "git status", true},
      {"Bash(git:*)", ActionKind::bash, "gitk", false},
      {"Bash(git:*)", ActionKind::bash, "git\tstatus", false},
      {"Bash(git status)", ActionKind::bash, "git status", true},
      {"Bash(git status)", ActionKind::bash, "git status -s", false},
      {"Bash(:*)", ActionKind::bash, "", true},
      {"Bash(:*)", ActionKind::bash, " x", true},
      {"Read(src/*)", ActionKind::read, "src/a/b.rs", true},
      {"Read(*.RS)", ActionKind::read, "a.rs", false},
      {"Read(src/**)", ActionKind::read, "src/main.rs", true},
      {"Read(src/**)", ActionKind::edit, "src/main.rs", false},
      {"Write(src/**)", ActionKind::edit, "src/main.rs", true},
      {"Read( src/** )", ActionKind::read, "src/a", false},
      {"Read( src/** )", ActionKind::read, " src/a ", true},
      {"Mcp( srv:* )", ActionKind::mcp, "srv:anything", true},
      {"Mcp(srv:*)", ActionKind::mcp, "srv2:x", false},
      {"Read(src)", ActionKind::read, "src/a", false},
  };
  for (const auto& row : rows) {
    auto rule = parse_rule_spec(row.rule);
    ASSERT_TRUE(rule) << row.rule;
    EXPECT_EQ(rule_matches(*rule, row.kind, row.text), row.matches) << row.rule << " vs " << row.text;
  }
}

// "?" takes one character, including "/" and a multibyte character. "[!...]" negates a class, and
// a leading "]" or trailing "-" is literal. Braces nest and may hold an empty alternative, and a
// backslash escapes. Matching is anchored at both ends, so "abc" fails on "abcd" and "src" fails
// on "xsrc".
TEST(Glob, Syntax) {
  struct Row {
    std::string pattern;
    std::string text;
    bool matches;
  };
  const Row rows[] = {
      {"a?c", "abc", true},
      {"a?c", "a/c", true},
      {"a?c", "a中c", true},
      {"a?c", "ac", false},
      {"[abc].rs", "b.rs", true},
      {"[!abc].rs", "b.rs", false},
      {"[!abc].rs", "d.rs", true},
      {"[a-c]x", "cx", true},
      {"[]]x", "]x", true},
      {"[a-]x", "-x", true},
      {"*.{rs,toml}", "Cargo.toml", true},
      {"*.{rs,toml}", "a.md", false},
      {"{a,b{c,d}}", "bd", true},
      {"{,x}y", "y", true},
      {"a\\*b", "a*b", true},
      {"a\\*b", "axb", false},
      {"*", "", true},
      {"abc", "abcd", false},
      {"src", "xsrc", false},
      // "**" is zero or more whole path components.
      {"src/**", "src", true},
      {"src/**", "src/a", true},
      {"src/**", "src/a/b/c.rs", true},
      {"src/**", "srcx/a", false},
      {"**/b.rs", "b.rs", true},
      {"**/b.rs", "x/y/b.rs", true},
      {"**/b.rs", "/abs/b.rs", true},
      {"**/b.rs", "xb.rs", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "ab", false},
      {"a/**/**/b", "a/b", true},
      {"**", "any/thing", true},
      {"a**b", "a/x/b", true},
      {"/work/app/src/**", "/work/app/src/main.rs", true},
      // An alternative standing at a component boundary keeps "**" whole.
      {"{**/*.rs,*.md}", "main.rs", true},
      {"{**/*.rs,*.md}", "src/a/main.rs", true},
      {"src/{**/*.rs,x}", "src/a.rs", true},
      {"src/{**/*.rs,x}", "src/a/b.rs", true},
      {"src/{**/*.rs,x}", "srca.rs", false},
      {"{docs/**,x}", "docs", true},
      {"{a/**}/b", "a/b", true},
      {"{a/**}/b", "a/x/y/b", true},
      {"x{**/b,c}", "xb", false},
  };
  for (const auto& row : rows) {
    auto g = GlobPattern::compile(row.pattern);
    ASSERT_TRUE(g) << row.pattern;
    EXPECT_EQ(g->matches(row.text), row.matches) << row.pattern << " vs " << row.text;
    // The same pattern with an alternative that matches none of the texts
    // and makes the automaton too large for the small-set simulation.
    std::string large = "{" + row.pattern + "," + std::string(80, 'Q') + "}";
    auto big = GlobPattern::compile(large);
    ASSERT_TRUE(big) << large;
    // Both compiled forms must agree on every row, so each row checks two matching paths.
    EXPECT_EQ(big->matches(row.text), row.matches) << large << " vs " << row.text;
  }
  // Rejected in turn: an unclosed class, an unclosed brace, a trailing escape, a bare "[!",
  // unbalanced nested braces and a reversed range.
  for (const char* bad : {"[abc", "{a,b", "a\\", "[!", "{a,{b}", "[b-a]"})
    EXPECT_FALSE(GlobPattern::compile(bad)) << bad;
  // Deeply nested braces fail to compile instead of exhausting the stack.
  EXPECT_TRUE(GlobPattern::compile(std::string(8, '{') + "a" + std::string(8, '}')));
  // These braces are balanced, so the refusal comes from the nesting depth alone, while eight
  // levels compile.
  EXPECT_FALSE(GlobPattern::compile(std::string(100000, '{') + std::string(100000, '}')));
}

// The text has no 'b', so the match must fail even though 5000 characters can be split among
// twelve stars in a vast number of ways.
TEST(Glob, ManyStarsStayFast) {
  auto g = GlobPattern::compile("*a*a*a*a*a*a*a*a*a*a*a*a*b");
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->matches(std::string(5000, 'a')));
}

// The rule keeps "~" in its spec but matches the path under the temporary home, and the literal
// "~/notes/a.md" no longer matches.
TEST(RuleCompile, HomeExpansion) {
  test::TempHome home;
  auto rule = parse_rule_spec("Read(~/notes/**)");
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->spec, "Read(~/notes/**)");
  EXPECT_TRUE(rule_matches(*rule, ActionKind::read, (home.path() / "notes/a.md").string()));
  EXPECT_FALSE(rule_matches(*rule, ActionKind::read, "~/notes/a.md"));
  // A rest beginning with "/" replaces the home directory, as a path join does.
  auto abs = parse_rule_spec("Read(~//etc/x)");
  ASSERT_TRUE(abs);
  EXPECT_TRUE(rule_matches(*abs, ActionKind::read, "/etc/x"));
  // "~" alone or "~user" is not expanded.
  auto tilde = parse_rule_spec("Read(~)");
  ASSERT_TRUE(tilde);
  EXPECT_TRUE(rule_matches(*tilde, ActionKind::read, "~"));

  // With HOME unset and the user-database lookup returning nothing, a "~/" rule cannot be expanded
  // and is refused, while a rule without "~" still parses.
  test::EnvGuard no_home("HOME", std::nullopt);
  set_user_db_home_lookup([] { return std::optional<fs::path>(); });
  EXPECT_FALSE(parse_rule_spec("Read(~/notes/**)"));
  EXPECT_TRUE(parse_rule_spec("Read(notes/**)"));
  // Reset with nullptr so the replaced lookup does not outlive this test.
  set_user_db_home_lookup(nullptr);
}

// The three lists are allow, ask and deny. Invalid texts come back verbatim in that list order,
// and each list keeps its one valid rule.
TEST(RuleSets, BuildOrderAndInvalidTexts) {
  RuleSet set;
  auto invalid = build_rule_sets(set, {"Bash(ls:*)", "bad-allow"}, {" bad ask", "Read(x)"},
                                 {"Read([", "Bash(rm:*)"});
  EXPECT_EQ(invalid, (std::vector<std::string>{"bad-allow", " bad ask", "Read(["}));
  ASSERT_EQ(set.allow.size(), 1u);
  ASSERT_EQ(set.ask.size(), 1u);
  ASSERT_EQ(set.deny.size(), 1u);

  // The second list goes to ask and the third to deny. The invalid texts return deny's first, the
  // reverse of the global build, and each project rule is appended after the global ones.
  auto project_invalid = add_project_rules(set, {"Read(p)", "ask?"}, {"Edit(q)", "deny?"});
  EXPECT_EQ(project_invalid, (std::vector<std::string>{"deny?", "ask?"}));
  ASSERT_EQ(set.deny.size(), 2u);
  EXPECT_EQ(set.deny[1].spec, "Edit(q)");  // project rules come after the global ones
  ASSERT_EQ(set.ask.size(), 2u);
  EXPECT_EQ(set.ask[1].spec, "Read(p)");
  EXPECT_TRUE(set.session_allow.empty());

  // This overload also records the project root and mode, and returns the rules together with the
  // invalid texts.
  auto built = build_rule_sets("/work/app", PermissionMode::yolo, {"Mcp(a:*)"}, {}, {"x"});
  EXPECT_EQ(built.rules.project_root, "/work/app");
  EXPECT_EQ(built.rules.mode, PermissionMode::yolo);
  EXPECT_EQ(built.rules.allow.size(), 1u);
  EXPECT_EQ(built.invalid, std::vector<std::string>{"x"});
}

// A bash scope becomes a prefix rule, so later "git status -s" matches. Read, edit and mcp scopes
// become plain specs, and an empty scope adds nothing, which leaves four rules.
TEST(RuleSets, SessionRulesForActions) {
  RuleSet set;
  add_rule_for_action(set, ActionKind::bash, "git status");
  add_rule_for_action(set, ActionKind::read, "src/a.rs");
  add_rule_for_action(set, ActionKind::edit, "src/b.rs");
  add_rule_for_action(set, ActionKind::mcp, "srv:tool");
  add_rule_for_action(set, ActionKind::read, "");        // empty scope: dropped
  ASSERT_EQ(set.session_allow.size(), 4u);
  EXPECT_EQ(set.session_allow[0].spec, "Bash(git status:*)");
  EXPECT_TRUE(rule_matches(set.session_allow[0], ActionKind::bash, "git status -s"));
  EXPECT_EQ(set.session_allow[1].spec, "Read(src/a.rs)");
  EXPECT_EQ(set.session_allow[2].spec, "Edit(src/b.rs)");
  EXPECT_EQ(set.session_allow[3].spec, "Mcp(srv:tool)");
}

// A path approved "always" is granted as that path: its glob characters
// and a leading "~" stand for themselves.
TEST(RuleSets, SessionRulesFromAPathMatchThatPathOnly) {
  struct Case {
    std::string path;
    std::vector<std::string> other;  // paths the rule must not match
  };
  const Case cases[] = {
      {"*", {".git/hooks/pre-commit", "src/a.rs"}},
      {"src/[id].tsx", {"src/i.tsx"}},
      {"src/{a,b}.rs", {"src/a.rs"}},
      {"a?.rs", {"ab.rs"}},
      {"src/**", {"src/x/y.rs"}},
      {"x\\*.rs", {"x\\y.rs"}},
      {"~/.bashrc", {}},
  };
  for (const auto& c : cases) {
    // Both path kinds are checked, each on a fresh set, so exactly one session rule exists per
    // case.
    for (ActionKind kind : {ActionKind::read, ActionKind::edit}) {
      RuleSet set;
      add_rule_for_action(set, kind, c.path);
      ASSERT_EQ(set.session_allow.size(), 1u) << c.path;
      EXPECT_TRUE(rule_matches(set.session_allow[0], kind, c.path)) << c.path;
      for (const auto& o : c.other) EXPECT_FALSE(rule_matches(set.session_allow[0], kind, o)) << c.path << " " << o;
    }
  }
  // "~/" is not the home folder here.
  RuleSet set;
  add_rule_for_action(set, ActionKind::edit, "~/.bashrc");
  // home_dir must find a home so the expanded path can be compared. The rule matches only the
  // literal "~/.bashrc" text, as the loop above shows.
  auto home = home_dir();
  ASSERT_TRUE(home);
  EXPECT_FALSE(rule_matches(set.session_allow[0], ActionKind::edit, home->string() + "/.bashrc"));
}

// Only the exact lower-case "yolo" and "accept-edits" select a mode. Any other text, including
// "Yolo" and "default", and no value at all give default_.
TEST(PermissionModes, FromConfig) {
  EXPECT_EQ(permission_mode_from_config("yolo"), PermissionMode::yolo);
  EXPECT_EQ(permission_mode_from_config("accept-edits"), PermissionMode::accept_edits);
  EXPECT_EQ(permission_mode_from_config("Yolo"), PermissionMode::default_);
  EXPECT_EQ(permission_mode_from_config("default"), PermissionMode::default_);
  EXPECT_EQ(permission_mode_from_config(std::nullopt), PermissionMode::default_);
}

}  // namespace
}  // namespace kiv
