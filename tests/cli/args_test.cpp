/*
 * Tests parse_args against tables of command lines it must accept or refuse. The parse helper puts
 * a program path in front, so each case lists only the user's words. Accepted cases compare the
 * returned Cli with one built by with(), which starts from a default Cli, sets the subcommand and
 * applies the case's field changes. Refused cases check the ParseExit status, output stream and
 * text prefix. Further tests walk the command table from build_cli_command, check the program name
 * in usage lines and check what help lists.
 */
#include "cli/args.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kiv::cli {
namespace {

using Words = std::vector<std::string>;

// Words is taken by value so the program path can go in front; parse_args reads its first element
// as that path, never as a user word.
ParseResult parse(Words words) {
  words.insert(words.begin(), "/usr/local/bin/kiv");
  return parse_args(words);
}

// The default tweak is an empty std::function, which tests false and is skipped. Every field a
// case leaves alone must therefore equal its value in a default Cli, so a parse that sets a stray
// field fails the comparison.
Cli with(std::optional<Commands> sub, const std::function<void(Cli&)>& tweak = {}) {
  Cli c;
  c.subcommand = std::move(sub);
  if (tweak) tweak(c);
  return c;
}

// Free words that name no subcommand become the task, each word kept separately and in order.
TaskWords task(Words w) { return TaskWords{std::move(w)}; }

struct Accepted {
  Words args;
  Cli expected;
};

// The table drives what a parse makes: every command a parse can end at
// carries its builder, so an entry added without one is caught here.
TEST(CommandTable, EveryCommandAParseCanEndAtMakesItsValue) {
  // Recurses through every level, building a name such as kiv mcp add for failure messages. A
  // command marked subcommand_required can never be where a parse stops, so only the others must
  // have make set.
  std::function<void(const CommandDef&, const std::string&)> check = [&](const CommandDef& def,
                                                                         const std::string& path) {
    for (const CommandDef& sub : def.subcommands) {
      std::string name = path + " " + sub.name;
      if (!sub.subcommand_required) {
        EXPECT_TRUE(sub.make) << name;
      }
      check(sub, name);
    }
  };
  CommandDef top = build_cli_command();
  // The top level has no make: a parse that stops there leaves subcommand empty, as the case with
  // no words expects Cli{}.
  EXPECT_FALSE(top.make);
  check(top, "kiv");
}

// Positions matter in these cases. Options before the first free word are parsed, but once task
// words start, every later word, -p or a repeated --json, stays task text. A word that only
// resembles a command, by a typo, prefix or other case, becomes a task, and -- makes even review
// or help task words. Options may follow a subcommand, and a --model there replaces an earlier
// one. commit and memory add keep later options as words; mcp add still reads -p right after its
// command, but not after its first argument.
TEST(ParseCli, AcceptedCommandLines) {
  // --resume takes the next word as its value only when that word is neither an option nor a
  // subcommand name, so review after it starts the review command with an empty resume, while
  // --resume=review keeps review as the value. Numbers accept a leading +; --max-turns goes up to
  // 4294967295 and audit list's LAST up to 18446744073709551615, defaulting to 20 when list has no
  // number. undo's -y also sets the global yes field.
  const std::vector<Accepted> cases = {
      {{}, Cli{}},
      {{"-p", "修复登录问题"}, with(task({"修复登录问题"}), [](Cli& c) { c.print = true; })},
      {{"修复登录问题", "-p"}, with(task({"修复登录问题", "-p"}))},
      {{"review", "-p", "--model", "m"}, with(cmd::Review{}, [](Cli& c) { c.print = true; c.model = "m"; })},
      {{"review", "HEAD~1", "-p"}, with(cmd::Review{"HEAD~1"}, [](Cli& c) { c.print = true; })},
      {{"--model", "a", "review", "--model", "b"}, with(cmd::Review{}, [](Cli& c) { c.model = "b"; })},
      {{"--model=x"}, with(std::nullopt, [](Cli& c) { c.model = "x"; })},
      {{"revew"}, with(task({"revew"}))},
      {{"rev"}, with(task({"rev"}))},
      {{"Review"}, with(task({"Review"}))},
      {{"-", "x"}, with(task({"-", "x"}))},
      {{"--", "review", "the", "code"}, with(task({"review", "the", "code"}))},
      {{"--", "review"}, with(task({"review"}))},
      {{"--", "help", "me", "fix", "the", "tests"}, with(task({"help", "me", "fix", "the", "tests"}))},
      {{"修", "--json", "--json"}, with(task({"修", "--json", "--json"}))},
      {{"--resume"}, with(std::nullopt, [](Cli& c) { c.resume = ""; })},
      {{"--resume", "171"}, with(std::nullopt, [](Cli& c) { c.resume = "171"; })},
      {{"--resume", "review"}, with(cmd::Review{}, [](Cli& c) { c.resume = ""; })},
      {{"--resume", "-p"}, with(std::nullopt, [](Cli& c) { c.resume = ""; c.print = true; })},
      {{"--resume", "修复", "测试"}, with(task({"测试"}), [](Cli& c) { c.resume = "修复"; })},
      {{"--resume="}, with(std::nullopt, [](Cli& c) { c.resume = ""; })},
      {{"--resume=review"}, with(std::nullopt, [](Cli& c) { c.resume = "review"; })},
      {{"--max-turns", "4294967295"}, with(std::nullopt, [](Cli& c) { c.max_turns = 4294967295u; })},
      {{"--max-turns", "+7"}, with(std::nullopt, [](Cli& c) { c.max_turns = 7; })},
      {{"--output-schema", "@s.json", "--plan", "--json"},
       with(std::nullopt, [](Cli& c) { c.output_schema = "@s.json"; c.plan = true; c.json = true; })},
      {{"audit", "list", "--json"}, with(cmd::Audit{AuditList{20}}, [](Cli& c) { c.json = true; })},
      {{"audit"}, with(cmd::Audit{})},
      {{"audit", "list", "5"}, with(cmd::Audit{AuditList{5}})},
      {{"audit", "list", "+5"}, with(cmd::Audit{AuditList{5}})},
      {{"audit", "list", "0"}, with(cmd::Audit{AuditList{0}})},
      {{"audit", "list", "18446744073709551615"}, with(cmd::Audit{AuditList{18446744073709551615ull}})},
      {{"audit", "verify"}, with(cmd::Audit{AuditVerify{}})},
      {{"audit", "export", "out.jsonl"}, with(cmd::Audit{AuditExport{"out.jsonl", false}})},
      {{"audit", "export", "--verifiable", "out.jsonl"}, with(cmd::Audit{AuditExport{"out.jsonl", true}})},
      {{"memory"}, with(cmd::Memory{})},
      {{"memory", "show"}, with(cmd::Memory{MemoryShow{}})},
      {{"memory", "edit"}, with(cmd::Memory{MemoryEdit{}})},
      {{"memory", "add"}, with(cmd::Memory{MemoryAdd{}})},
      {{"memory", "add", "用", "pnpm", "--model", "m"}, with(cmd::Memory{MemoryAdd{{"用", "pnpm", "--model", "m"}}})},
      {{"memory", "add", "--", "-x"}, with(cmd::Memory{MemoryAdd{{"-x"}}})},
      {{"checkpoint", "list"}, with(cmd::Checkpoint{CheckpointList{}})},
      {{"checkpoint", "rollback", "abc"}, with(cmd::Checkpoint{CheckpointRollback{"abc"}})},
      {{"mcp"}, with(cmd::Mcp{})},
      {{"mcp", "list"}, with(cmd::Mcp{McpList{}})},
      {{"mcp", "add", "fs", "npx", "-y", "pkg", "/tmp"}, with(cmd::Mcp{McpAdd{"fs", "npx", {}, {"-y", "pkg", "/tmp"}}})},
      {{"mcp", "add", "fs", "--env", "A=1", "--env", "B=2", "npx", "srv"},
       with(cmd::Mcp{McpAdd{"fs", "npx", {"A=1", "B=2"}, {"srv"}}})},
      {{"mcp", "add", "fs", "npx"}, with(cmd::Mcp{McpAdd{"fs", "npx", {}, {}}})},
      {{"mcp", "add", "fs", "npx", "srv", "--env", "A=1"}, with(cmd::Mcp{McpAdd{"fs", "npx", {}, {"srv", "--env", "A=1"}}})},
      {{"mcp", "add", "fs", "npx", "--", "-y", "server"}, with(cmd::Mcp{McpAdd{"fs", "npx", {}, {"-y", "server"}}})},
      {{"mcp", "add", "fs", "npx", "-p"}, with(cmd::Mcp{McpAdd{"fs", "npx", {}, {}}}, [](Cli& c) { c.print = true; })},
      {{"mcp", "remove", "fs"}, with(cmd::Mcp{McpRemove{"fs"}})},
      {{"mcp", "import", ".mcp.json"}, with(cmd::Mcp{McpImport{".mcp.json"}})},
      {{"skill"}, with(cmd::Skill{})},
      {{"skills", "add", "./dir"}, with(cmd::Skill{SkillAdd{"./dir"}})},
      {{"skill", "list"}, with(cmd::Skill{SkillList{}})},
      {{"commit"}, with(cmd::Commit{})},
      {{"commit", "fix", "the", "typo", "--model", "m"}, with(cmd::Commit{{"fix", "the", "typo", "--model", "m"}})},
      {{"commit", "--model", "m", "fix"}, with(cmd::Commit{{"fix"}}, [](Cli& c) { c.model = "m"; })},
      {{"export", "out.md", "--resume", "ID"}, with(cmd::Export{"out.md"}, [](Cli& c) { c.resume = "ID"; })},
      {{"undo", "-y"}, with(cmd::Undo{true}, [](Cli& c) { c.yes = true; })},
      {{"undo", "--yes"}, with(cmd::Undo{true}, [](Cli& c) { c.yes = true; })},
      {{"--yes", "undo"}, with(cmd::Undo{true}, [](Cli& c) { c.yes = true; })},
      {{"undo"}, with(cmd::Undo{false})},
      {{"diff", "cp"}, with(cmd::Diff{"cp"})},
      {{"init", "--plan"}, with(cmd::Init{}, [](Cli& c) { c.plan = true; })},
      {{"review", "help"}, with(cmd::Review{"help"})},
      {{"completions", "elvish"}, with(cmd::Completions{Shell::elvish})},
      {{"completions", "fish", "--model", "m"}, with(cmd::Completions{Shell::fish}, [](Cli& c) { c.model = "m"; })},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    ParseResult r = parse(c.args);
    // ASSERT ends the test at the first line the parser refuses, printing that line and the
    // parser's message.
    ASSERT_TRUE(std::holds_alternative<Cli>(r)) << line << "\n" << std::get<ParseExit>(r).text;
    EXPECT_EQ(std::get<Cli>(r), c.expected) << line;
  }
}

// status is the expected exit code, to_stderr the expected stream, and prefix only the start of
// the text, since help texts run on.
struct Refused {
  Words args;
  int status;
  bool to_stderr;
  std::string prefix;
};

// Help and version requests exit 0 on stdout; usage errors exit 2 on stderr. -V counts only at the
// top level, a help flag inside a short cluster such as -ph wins, and --resume help shows help
// instead of taking help as the value. A command that needs a subcommand and gets none prints its
// own help to stderr with status 2, but an option given after it turns that into an error.
TEST(ParseCli, HelpVersionAndUsageErrors) {
  // Words that look like options are never taken as values: --model --json and --max-turns -1 both
  // report a missing value. help me fix the tests names an unknown help topic, while the accepted
  // -- help me fix the tests is a task. Any argument with invalid UTF-8 is refused, wherever it
  // stands.
  const std::vector<Refused> cases = {
      {{"-V"}, 0, false, "kiv 0.4.1\n"},
      {{"--version"}, 0, false, "kiv 0.4.1\n"},
      {{"review", "-V"}, 2, true, "error: unexpected argument '-V' found"},
      {{"--help"}, 0, false, "砚码 Kiv —— 维洛终端 AI 编程 Agent\n\nUsage: kiv [OPTIONS] [COMMAND]\n"},
      {{"help"}, 0, false, "砚码 Kiv —— 维洛终端 AI 编程 Agent\n"},
      {{"-ph"}, 0, false, "砚码 Kiv"},
      {{"--resume", "help"}, 0, false, "砚码 Kiv"},
      {{"help", "review"}, 0, false, "代码审查:默认审当前工作区改动,可指定 git ref\n\nUsage: kiv review [OPTIONS] [REFERENCE]"},
      {{"review", "--help"}, 0, false, "代码审查"},
      {{"help", "mcp", "add"}, 0, false, "新增全局 MCP 服务器"},
      {{"mcp", "help", "add"}, 0, false, "新增全局 MCP 服务器"},
      {{"mcp", "add", "-h"}, 0, false, "新增全局 MCP 服务器"},
      {{"help", "skills"}, 0, false, "查看 / 安装技能"},
      {{"help", "help"}, 0, false, "Print this message or the help of the given subcommand(s)"},
      {{"help", "nosuch"}, 2, true, "error: unrecognized subcommand 'nosuch'"},
      {{"help", "me", "fix", "the", "tests"}, 2, true, "error: unrecognized subcommand 'me'"},
      {{"--jsn"}, 2, true, "error: unexpected argument '--jsn' found\n\n  tip: a similar argument exists: '--json'\n"},
      {{"-x"}, 2, true, "error: unexpected argument '-x' found"},
      {{"-px"}, 2, true, "error: unexpected argument '-x' found"},
      {{"--json", "--json"}, 2, true, "error: the argument '--json' cannot be used multiple times"},
      {{"-p", "--print"}, 2, true, "error: the argument '--print' cannot be used multiple times"},
      {{"--model", "a", "--model", "b"}, 2, true, "error: the argument '--model <MODEL>' cannot be used multiple times"},
      {{"--json=1"}, 2, true, "error: unexpected value '1' for '--json' found"},
      {{"--model"}, 2, true, "error: a value is required for '--model <MODEL>' but none was supplied"},
      {{"--model", "--json"}, 2, true, "error: a value is required for '--model <MODEL>' but none was supplied"},
      {{"--output-schema"}, 2, true, "error: a value is required for '--output-schema <SCHEMA>'"},
      {{"--max-turns", "0"}, 2, true, "error: invalid value '0' for '--max-turns <N>': 0 is not in 1..=4294967295"},
      {{"--max-turns", "4294967296"}, 2, true, "error: invalid value '4294967296' for '--max-turns <N>': 4294967296 is not in 1..=4294967295"},
      {{"--max-turns", "abc"}, 2, true, "error: invalid value 'abc' for '--max-turns <N>'"},
      {{"--max-turns", "-1"}, 2, true, "error: a value is required for '--max-turns <N>'"},
      {{"audit", "list", "abc"}, 2, true, "error: invalid value 'abc' for '[LAST]': invalid digit found in string"},
      {{"audit", "list", "-1"}, 2, true, "error: unexpected argument '-1' found"},
      {{"audit", "list", "18446744073709551616"}, 2, true, "error: invalid value '18446744073709551616' for '[LAST]'"},
      {{"audit", "show"}, 2, true, "error: unrecognized subcommand 'show'\n\nUsage: kiv audit [OPTIONS] [COMMAND]"},
      {{"audit", "export"}, 2, true, "error: the following required arguments were not provided:\n  <PATH>"},
      {{"init", "extra"}, 2, true, "error: unexpected argument 'extra' found"},
      {{"review", "a", "b"}, 2, true, "error: unexpected argument 'b' found"},
      {{"checkpoint"}, 2, true, "管理任务检查点(自动在每个任务前快照)\n\nUsage: kiv checkpoint [OPTIONS] <COMMAND>"},
      {{"--json", "checkpoint"}, 2, true, "管理任务检查点"},
      {{"checkpoint", "--json"}, 2, true, "error: 'kiv checkpoint' requires a subcommand but one was not provided"},
      {{"checkpoint", "rollback"}, 2, true, "error: the following required arguments were not provided:\n  <ID>"},
      {{"mcp", "remove"}, 2, true, "error: the following required arguments were not provided:\n  <NAME>"},
      {{"mcp", "add", "fs"}, 2, true, "error: the following required arguments were not provided:\n  <COMMAND>"},
      {{"mcp", "add", "fs", "-y", "npx"}, 2, true, "error: unexpected argument '-y' found\n\n  tip: to pass '-y' as a value, use '-- -y'"},
      {{"mcp", "--", "add"}, 2, true, "error: unexpected argument 'add' found"},
      {{"commit", "-m", "x"}, 2, true, "error: unexpected argument '-m' found"},
      {{"memory", "add", "-x"}, 2, true, "error: unexpected argument '-x' found"},
      {{"undo", "-y", "--yes"}, 2, true, "error: the argument '--yes' cannot be used multiple times"},
      {{"completions"}, 2, true, "error: the following required arguments were not provided:\n  <SHELL>"},
      {{"completions", "Zsh"}, 2, true,
       "error: invalid value 'Zsh' for '<SHELL>'\n  [possible values: bash, elvish, fish, powershell, zsh]\n\n  tip: a similar value exists: 'zsh'"},
      {{"completions", "sh"}, 2, true, "error: invalid value 'sh' for '<SHELL>'"},
      {{"completions", "zsh", "extra"}, 2, true, "error: unexpected argument 'extra' found"},
      {{"修复", "\xff"}, 2, true, "error: invalid UTF-8 was detected in one or more arguments"},
      {{"--model", "\xc3"}, 2, true, "error: invalid UTF-8 was detected in one or more arguments"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    ParseResult r = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(r)) << line;
    const ParseExit& e = std::get<ParseExit>(r);
    EXPECT_EQ(e.status, c.status) << line;
    EXPECT_EQ(e.to_stderr, c.to_stderr) << line;
    EXPECT_TRUE(e.text.starts_with(c.prefix)) << line << "\n" << e.text;
    // Only messages that start with error: must end with the --help hint; the bare help text
    // printed for a missing subcommand also has status 2 and is exempt.
    if (c.status == 2 && e.text.starts_with("error:")) {
      EXPECT_TRUE(e.text.ends_with("\n\nFor more information, try '--help'.\n")) << line << "\n" << e.text;
    }
  }
}

// Calls parse_args directly to vary the program path: usage lines use only its last component, so
// /opt/bin/k and ./k both show k, while the version line keeps its fixed name.
TEST(ParseCli, UsageLinesNameTheProgramAsStarted) {
  ParseResult r = parse_args({"/opt/bin/k", "--jsn"});
  EXPECT_NE(std::get<ParseExit>(r).text.find("\nUsage: k [OPTIONS] [COMMAND]\n"), std::string::npos);
  r = parse_args({"./k", "help", "mcp", "add"});
  EXPECT_NE(std::get<ParseExit>(r).text.find("\nUsage: k mcp add [OPTIONS] <NAME> <COMMAND> [ARGS]...\n"),
            std::string::npos);
  r = parse_args({"k", "-V"});
  EXPECT_EQ(std::get<ParseExit>(r).text, "kiv 0.4.1\n");
}

TEST(ParseCli, HelpListsVisibleNamesOnly) {
  // The skills alias works as a command and as a help topic, yet the top help must not list it;
  // completions is expected directly before the help entry.
  const std::string top = std::get<ParseExit>(parse({"--help"})).text;
  EXPECT_EQ(top.find("skills"), std::string::npos);
  EXPECT_NE(top.find("\n  completions  生成 shell 补全脚本到 stdout(bash/zsh/fish/powershell)\n  help  "),
            std::string::npos);
  const std::string completions = std::get<ParseExit>(parse({"help", "completions"})).text;
  EXPECT_NE(completions.find("<SHELL>  目标 shell [possible values: bash, elvish, fish, powershell, zsh]"),
            std::string::npos);
  // Default values appear beside the argument they fill.
  const std::string list = std::get<ParseExit>(parse({"help", "audit", "list"})).text;
  EXPECT_NE(list.find("[LAST]  [default: 20]"), std::string::npos);
  // undo's own -y/--yes takes the place of the global --yes.
  const std::string undo = std::get<ParseExit>(parse({"undo", "-h"})).text;
  EXPECT_NE(undo.find("  -y, --yes\n"), std::string::npos);
  // The global --yes description must be gone rather than listed beside undo's own flag.
  EXPECT_EQ(undo.find("自动确认非危险操作"), std::string::npos);
}

}  // namespace
}  // namespace kiv::cli
