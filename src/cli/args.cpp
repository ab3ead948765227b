/*
 * Builds the program's command table on top of the generic parser and turns a parsed command line
 * into the program's Cli value. build_cli_command has build_subcommands add every subcommand, then
 * appends the global options to the root. parse_args runs parse_command_line on that table and
 * fills a Cli from either the free words or the Commands value the deepest builder made, plus each
 * global option's first value. parse_cli is the process entry: it turns argc/argv into strings
 * and, when the parser asks to stop instead, writes its text (styled only on a terminal) and hands
 * back the exit status.
 */
#include "cli/args.h"

#include <unistd.h>

#include <any>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace kiv::cli {

// The same five names are the allowed choices of the completions argument and are matched back to
// a Shell there, so a name changed here must change in both places; a value outside the enum falls
// through to "bash".
std::string_view shell_name(Shell shell) {
  switch (shell) {
    case Shell::bash: return "bash";
    case Shell::elvish: return "elvish";
    case Shell::fish: return "fish";
    case Shell::powershell: return "powershell";
    case Shell::zsh: return "zsh";
  }
  return "bash";
}

namespace {

// A command whose value needs nothing from the command line.
template <typename T>
std::function<std::any(const MatchedValues&)> plain(T value) {
  // The value is captured by copy, so every parse returns its own Commands holding it; the matched
  // values are ignored.
  return [value](const MatchedValues&) -> std::any { return Commands(value); };
}

}  // namespace

// Takes the root by value and returns it with the subcommands appended in this order, then marks
// it so a first word naming no subcommand becomes task words.
CommandDef build_subcommands(CommandDef top) {
  auto& subs = top.subcommands;
  subs.push_back(command("init", "初始化项目:生成 KIV.md 与 kiv.toml", plain(cmd::Init{})));

  subs.push_back(command("review", "代码审查:默认审当前工作区改动,可指定 git ref",
                         [](const MatchedValues& m) -> std::any { return Commands(cmd::Review{m.one("reference")}); }));
  subs.back().args.push_back(positional("reference", "REFERENCE", false));

  subs.push_back(command("fix", "定位并修复 bug 或失败的测试",
                         [](const MatchedValues& m) -> std::any { return Commands(cmd::Fix{m.one("target")}); }));
  subs.back().args.push_back(positional("target", "TARGET", false));

  {
    CommandDef c = command("checkpoint", "管理任务检查点(自动在每个任务前快照)",
                           plain(cmd::Checkpoint{CheckpointList{}}));
    // Bare "checkpoint" is not meant to stand alone; the parser is told a subcommand must follow.
    c.subcommand_required = true;
    c.subcommands.push_back(command("list", "列出检查点", plain(cmd::Checkpoint{CheckpointList{}})));
    c.subcommands.push_back(command("rollback", "回滚工作区到指定检查点", [](const MatchedValues& m) -> std::any {
      // Dereferencing is sound only because "id" is required and the parse checks required values
      // before any builder runs.
      return Commands(cmd::Checkpoint{CheckpointRollback{*m.one("id")}});
    }));
    c.subcommands.back().args.push_back(positional("id", "ID", true));
    subs.push_back(std::move(c));
  }
  {
    CommandDef c = command("mcp", "查看 / 增删 MCP 服务器与工具", plain(cmd::Mcp{}));
    c.subcommands.push_back(command("list", "列出已连接的 MCP 服务器与工具(默认)", plain(cmd::Mcp{McpList{}})));
    CommandDef add = command("add", "新增全局 MCP 服务器到 ~/.kiv/config.toml(扩大工具面,需确认)",
                             [](const MatchedValues& m) -> std::any {
                               return Commands(cmd::Mcp{McpAdd{*m.one("name"), *m.one("command"),
                                                               m.list("env"), m.list("args")}});
                             });
    add.args.push_back(positional("name", "NAME", true, "服务器名(写入 [mcp.servers.<name>])"));
    add.args.push_back(positional("command", "COMMAND", true, "启动命令(可执行文件,如 npx / uvx / node)"));
    // The help insists on --env before the command because the trailing "args" list takes every
    // later word, so a later --env would land in args.
    ArgDef env = option("env", "env", "K=V",
                        "环境变量 K=V(密钥等,写入 [mcp.servers.<name>.env]);可重复,须写在 <命令> 之前");
    env.repeatable = true;
    add.args.push_back(std::move(env));
    ArgDef args = trailing("args", "ARGS", "传给命令的参数(含 -flag 时用 `--` 分隔)");
    // Lets the argument list begin with a "-word" unknown at this level, e.g. "mcp add fs npx -y
    // pkg" where "-y" is not an option of add.
    args.hyphen_values = true;
    add.args.push_back(std::move(args));
    c.subcommands.push_back(std::move(add));
    CommandDef remove = command("remove", "从全局 ~/.kiv/config.toml 移除 MCP 服务器", [](const MatchedValues& m) -> std::any {
      return Commands(cmd::Mcp{McpRemove{*m.one("name")}});
    });
    remove.args.push_back(positional("name", "NAME", true, "服务器名"));
    c.subcommands.push_back(std::move(remove));
    CommandDef imp = command("import",
                                "导入标准 MCP 配置 JSON(Claude/Cline/Cursor 的 mcpServers、VS Code 的 servers), "
                                "逐个确认后转成砚码全局配置(只支持 stdio 型;sse/http 会跳过说明)",
                                [](const MatchedValues& m) -> std::any { return Commands(cmd::Mcp{McpImport{*m.one("path")}}); });
    imp.args.push_back(
        positional("path", "PATH", true, "标准 MCP 配置 JSON 文件路径(如 ~/.cursor/mcp.json、.mcp.json)"));
    c.subcommands.push_back(std::move(imp));
    subs.push_back(std::move(c));
  }
  {
    CommandDef c = command("skill", "查看 / 安装技能(从本地 SKILL.md 或含 SKILL.md 的目录);裸 `kiv skill` 列出",
                           plain(cmd::Skill{}));
    // find_subcommand also matches this alias, so "kiv skills" acts as "kiv skill".
    c.hidden_aliases.push_back("skills");
    c.subcommands.push_back(
        command("list", "列出已发现的技能(全局 ~/.kiv/skills + 项目 .kiv/skills)", plain(cmd::Skill{SkillList{}})));
    CommandDef add = command("add", "安装技能:从本地 SKILL.md 文件,或含 SKILL.md 的目录,复制到 ~/.kiv/skills/<名>/",
                             [](const MatchedValues& m) -> std::any { return Commands(cmd::Skill{SkillAdd{*m.one("source")}}); });
    add.args.push_back(
        positional("source", "SOURCE", true, "本地路径:一个 SKILL.md 文件,或含 SKILL.md 的目录(带脚本等辅助文件)"));
    c.subcommands.push_back(std::move(add));
    subs.push_back(std::move(c));
  }
  {
    CommandDef c = command("audit", "查看/校验/导出本地审计链", plain(cmd::Audit{}));
    CommandDef list = command("list", "显示最近的审计记录(默认 20 条)", [](const MatchedValues& m) -> std::any {
      uint64_t last = 20;
      std::string reason;
      // "last" carries check number and default "20", so one() normally returns a numeral the
      // parser already checked; the local 20 covers the case where no value comes through, and the
      // parse_unsigned status is not looked at.
      if (auto v = m.one("last")) parse_unsigned(*v, UINT64_MAX, last, reason);
      return Commands(cmd::Audit{AuditList{last}});
    });
    ArgDef last = positional("last", "LAST", false);
    last.check = ValueCheck::number;
    last.default_value = "20";
    list.args.push_back(std::move(last));
    c.subcommands.push_back(std::move(list));
    c.subcommands.push_back(command("verify", "校验哈希链完整性,任何篡改都会断链", plain(cmd::Audit{AuditVerify{}})));
    CommandDef exp = command("export", "导出完整审计链(JSONL)", [](const MatchedValues& m) -> std::any {
      // A flag is present in the matched values only when given, so given() is the flag's truth
      // value.
      return Commands(cmd::Audit{AuditExport{*m.one("path"), m.given("verifiable")}});
    });
    exp.args.push_back(positional("path", "PATH", true));
    exp.args.push_back(flag("verifiable", "verifiable", 0,
                            "同时写一份 <path>.manifest.json(头哈希/条数/各版本哈希公式),供第三方独立重算校验"));
    c.subcommands.push_back(std::move(exp));
    subs.push_back(std::move(c));
  }
  subs.push_back(command("config", "查看生效配置(密钥打码)与配置文件位置", plain(cmd::Config{})));
  subs.push_back(command("doctor", "环境自检:配置、签名、审计链、数据外发面", plain(cmd::Doctor{})));
  subs.push_back(command("update", "检查并更新到最新版本", plain(cmd::Update{})));
  subs.push_back(command("sessions", "列出可续跑的会话", plain(cmd::Sessions{})));

  subs.push_back(command("diff", "查看工作区改动(git diff),可选对比某个 git ref 或检查点(cp)",
                         [](const MatchedValues& m) -> std::any { return Commands(cmd::Diff{m.one("reference")}); }));
  subs.back().args.push_back(positional("reference", "REFERENCE", false));

  subs.push_back(command("permissions", "查看可信执行的权限规则集(只读)", plain(cmd::Permissions{})));

  subs.push_back(command("undo", "撤销上次改动:回滚到最近检查点(交互确认;-y 跳过确认供脚本)",
                         [](const MatchedValues& m) -> std::any { return Commands(cmd::Undo{m.given("yes")}); }));
  // Undo defines its own "yes" id with short -y; at this level it shadows the global --yes, and
  // either one ends up as values["yes"], which parse_args reads.
  subs.back().args.push_back(flag("yes", "yes", 'y', ""));

  subs.push_back(command("commit", "提交已接受的改动;不带信息则调模型对 diff 生成一句",
                         [](const MatchedValues& m) -> std::any { return Commands(cmd::Commit{m.list("message")}); }));
  // A trailing list: every remaining word, or an empty list when none, which the help treats as
  // asking the model for a message.
  subs.back().args.push_back(trailing("message", "MESSAGE"));

  subs.push_back(command("export", "导出当前/指定会话为 Markdown(人类可读转录,便于分享/PR/存档)",
                         [](const MatchedValues& m) -> std::any { return Commands(cmd::Export{m.one("path")}); }));
  subs.back().args.push_back(positional("path", "PATH", false, "输出路径;缺省为 cwd 下 kiv-会话-<id>.md"));

  {
    CommandDef c = command("memory", "查看 / 追加 / 编辑项目记忆 KIV.md", plain(cmd::Memory{}));
    c.subcommands.push_back(command("show", "打印当前 KIV.md(默认)", plain(cmd::Memory{MemoryShow{}})));
    CommandDef add = command("add", "追加一条到 KIV.md(不存在则用模板创建)", [](const MatchedValues& m) -> std::any {
      return Commands(cmd::Memory{MemoryAdd{m.list("text")}});
    });
    add.args.push_back(trailing("text", "TEXT"));
    c.subcommands.push_back(std::move(add));
    c.subcommands.push_back(command("edit", "用 $EDITOR 打开 KIV.md", plain(cmd::Memory{MemoryEdit{}})));
    subs.push_back(std::move(c));
  }
  {
    CommandDef c = command("completions", "生成 shell 补全脚本到 stdout(bash/zsh/fish/powershell)",
                           [](const MatchedValues& m) -> std::any {
                             std::string s = *m.one("shell");
                             for (Shell k : {Shell::bash, Shell::elvish, Shell::fish, Shell::powershell, Shell::zsh})
                               if (shell_name(k) == s) return Commands(cmd::Completions{k});
                             // Unreachable in practice since the choice check admits only the five
                             // names, but an empty any here would leave cli.subcommand unset,
                             // because the any_cast in parse_args fails.
                             return {};
                           });
    ArgDef shell = positional("shell", "SHELL", true, "目标 shell");
    shell.check = ValueCheck::choice;
    shell.possible_values = {"bash", "elvish", "fish", "powershell", "zsh"};
    c.args.push_back(std::move(shell));
    subs.push_back(std::move(c));
  }
  top.free_words = true;
  return top;
}

CommandDef build_cli_command() {
  // The root has no builder, so bare "kiv" with no words leaves ParsedLine::command empty.
  CommandDef top = command("kiv", "砚码 Kiv —— 维洛终端 AI 编程 Agent");
  top.version = true;
  top = build_subcommands(std::move(top));
  // Marks the option global and appends it to the root; options_at then offers it at every level
  // that does not define the same id itself.
  auto global = [&](ArgDef a) {
    a.global = true;
    top.args.push_back(std::move(a));
  };
  global(flag("print", "print", 'p', "无头模式:执行任务后输出到 stdout 并退出(待批准操作一律自动拒绝)"));
  global(flag("json", "json", 0, "无头模式下按行输出 JSON 事件(NDJSON),供 SDK / 程序解析"));
  global(flag("yes", "yes", 0, "自动确认非危险操作(危险命令与 deny 规则仍会拦截)"));
  global(flag("plan", "plan", 0, "计划模式:只读调研并产出编号计划,经确认后才执行"));
  global(option("model", "model", "MODEL", "指定模型,覆盖配置"));
  ArgDef resume = option("resume", "resume", "ID", "续跑会话:`--resume` 接本目录最近会话;`--resume <id>` 指定会话");
  // Allows "--resume" on its own, meaning the most recent session in this directory, as well as
  // "--resume <id>".
  resume.optional_value = true;
  global(std::move(resume));
  ArgDef turns = option("max_turns", "max-turns", "N",
                        "最大模型轮次上限:无人值守 / 无头运行防无限循环(交互模式同样生效,作安全阀)。 "
                        "不设则不额外限制(仍受内部硬顶保护)。");
  turns.check = ValueCheck::number;
  turns.min_value = 1;
  // The parser rejects values outside 1..UINT32_MAX, so the cast after parse_unsigned in
  // parse_args cannot truncate.
  turns.max_value = UINT32_MAX;
  global(std::move(turns));
  global(option("output_schema", "output-schema", "SCHEMA",
                "无头模式:用 JSON Schema 约束最终结果(内联 JSON 或 @文件路径); "
                "CI/SDK 得到确定性、可机读的结构化输出。仅 -p 下生效。"));
  return top;
}

ParseResult parse_args(const std::vector<std::string>& argv) {
  // The table is rebuilt on every call; parse_command_line prints nothing itself.
  auto parsed = parse_command_line(build_cli_command(), argv, kVersion);
  // Help, the version line and usage errors all pass through untouched for parse_cli to print.
  if (auto* exit = std::get_if<ParseExit>(&parsed)) return std::move(*exit);
  const ParsedLine& line = std::get<ParsedLine>(parsed);
  auto global = [&](const std::string& id) -> std::optional<std::string> {
    auto it = line.values.find(id);
    if (it == line.values.end()) return std::nullopt;
    return it->second;
  };
  Cli cli;
  // Free words come only from the root's free_words setting and win over any made command.
  if (!line.free_words.empty()) {
    cli.subcommand = TaskWords{line.free_words};
  } else if (const auto* made = std::any_cast<Commands>(&line.command)) {
    cli.subcommand = *made;
  }
  // Flags store an empty string, so presence alone is their value.
  cli.print = global("print").has_value();
  cli.json = global("json").has_value();
  cli.yes = global("yes").has_value();
  cli.plan = global("plan").has_value();
  cli.model = global("model");
  cli.resume = global("resume");
  if (auto n = global("max_turns")) {
    uint64_t v = 0;
    std::string reason;
    parse_unsigned(*n, UINT32_MAX, v, reason);
    cli.max_turns = static_cast<uint32_t>(v);
  }
  cli.output_schema = global("output_schema");
  // A global --yes given before the subcommand, e.g. "kiv --yes undo", also skips undo's
  // confirmation.
  if (cli.yes && cli.subcommand)
    if (auto* undo = std::get_if<cmd::Undo>(&*cli.subcommand)) undo->yes = true;
  return cli;
}

std::variant<Cli, int> parse_cli(int argc, char** argv) {
  // Copies all of argv, program path first, as parse_command_line expects.
  std::vector<std::string> args(argv, argv + argc);
  ParseResult result = parse_args(args);
  if (auto* cli = std::get_if<Cli>(&result)) return std::move(*cli);
  ParseExit& exit = std::get<ParseExit>(result);
  std::FILE* stream = exit.to_stderr ? stderr : stdout;
  // Styling is decided per stream, so help on a terminal may be colored while an error redirected
  // to a file stays plain.
  if (use_color(exit.to_stderr ? STDERR_FILENO : STDOUT_FILENO)) exit.text = style_parser_text(exit.text);
  std::fwrite(exit.text.data(), 1, exit.text.size(), stream);
  std::fflush(stream);
  // Returns the status rather than exiting, leaving the caller to end the process.
  return exit.status;
}

}  // namespace kiv::cli
