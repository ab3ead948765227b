#include "cli/args.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <utility>

#include "base/process.h"
#include "base/utf8.h"

namespace kiv::cli {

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

const CommandDef* CommandDef::find_subcommand(std::string_view word) const {
  for (const auto& sub : subcommands) {
    if (sub.name == word) return &sub;
    for (const auto& alias : sub.hidden_aliases)
      if (alias == word) return &sub;
  }
  return nullptr;
}

// ---- The table ------------------------------------------------------------

namespace {

ArgDef positional(std::string id, std::string value_name, bool required, std::string help = {}) {
  ArgDef a;
  a.id = std::move(id);
  a.kind = ArgKind::positional;
  a.value_name = std::move(value_name);
  a.required = required;
  a.help = std::move(help);
  return a;
}

ArgDef trailing(std::string id, std::string value_name, std::string help = {}) {
  ArgDef a = positional(std::move(id), std::move(value_name), false, std::move(help));
  a.trailing = true;
  return a;
}

ArgDef flag(std::string id, std::string long_name, char short_name, std::string help) {
  ArgDef a;
  a.id = std::move(id);
  a.kind = ArgKind::flag;
  a.long_name = std::move(long_name);
  a.short_name = short_name;
  a.help = std::move(help);
  return a;
}

ArgDef option(std::string id, std::string long_name, std::string value_name, std::string help) {
  ArgDef a;
  a.id = std::move(id);
  a.kind = ArgKind::option;
  a.long_name = std::move(long_name);
  a.value_name = std::move(value_name);
  a.help = std::move(help);
  return a;
}

CommandDef command(std::string name, std::string about,
                   std::function<std::optional<Commands>(const MatchedValues&)> make = nullptr) {
  CommandDef c;
  c.name = std::move(name);
  c.about = std::move(about);
  c.make = std::move(make);
  return c;
}

// A command whose value needs nothing from the command line.
template <typename T>
std::function<std::optional<Commands>(const MatchedValues&)> plain(T value) {
  return [value](const MatchedValues&) -> std::optional<Commands> { return value; };
}

bool parse_unsigned(std::string_view text, uint64_t max, uint64_t& value, std::string& reason);

}  // namespace

std::optional<std::string> MatchedValues::one(const std::string& id) const {
  auto it = values.find(id);
  if (it == values.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

std::vector<std::string> MatchedValues::list(const std::string& id) const {
  auto it = values.find(id);
  return it == values.end() ? std::vector<std::string>{} : it->second;
}

CommandDef build_subcommands(CommandDef top) {
  auto& subs = top.subcommands;
  subs.push_back(command("init", "初始化项目:生成 KIV.md 与 kiv.toml", plain(cmd::Init{})));

  subs.push_back(command("review", "代码审查:默认审当前工作区改动,可指定 git ref",
                         [](const MatchedValues& m) { return Commands(cmd::Review{m.one("reference")}); }));
  subs.back().args.push_back(positional("reference", "REFERENCE", false));

  subs.push_back(command("fix", "定位并修复 bug 或失败的测试",
                         [](const MatchedValues& m) { return Commands(cmd::Fix{m.one("target")}); }));
  subs.back().args.push_back(positional("target", "TARGET", false));

  {
    CommandDef c = command("checkpoint", "管理任务检查点(自动在每个任务前快照)",
                           plain(cmd::Checkpoint{CheckpointList{}}));
    c.subcommand_required = true;
    c.subcommands.push_back(command("list", "列出检查点", plain(cmd::Checkpoint{CheckpointList{}})));
    c.subcommands.push_back(command("rollback", "回滚工作区到指定检查点", [](const MatchedValues& m) {
      return Commands(cmd::Checkpoint{CheckpointRollback{*m.one("id")}});
    }));
    c.subcommands.back().args.push_back(positional("id", "ID", true));
    subs.push_back(std::move(c));
  }
  {
    CommandDef c = command("mcp", "查看 / 增删 MCP 服务器与工具", plain(cmd::Mcp{}));
    c.subcommands.push_back(command("list", "列出已连接的 MCP 服务器与工具(默认)", plain(cmd::Mcp{McpList{}})));
    CommandDef add = command("add", "新增全局 MCP 服务器到 ~/.kiv/config.toml(扩大工具面,需确认)",
                             [](const MatchedValues& m) {
                               return Commands(cmd::Mcp{McpAdd{*m.one("name"), *m.one("command"),
                                                               m.list("env"), m.list("args")}});
                             });
    add.args.push_back(positional("name", "NAME", true, "服务器名(写入 [mcp.servers.<name>])"));
    add.args.push_back(positional("command", "COMMAND", true, "启动命令(可执行文件,如 npx / uvx / node)"));
    ArgDef env = option("env", "env", "K=V",
                        "环境变量 K=V(密钥等,写入 [mcp.servers.<name>.env]);可重复,须写在 <命令> 之前");
    env.repeatable = true;
    add.args.push_back(std::move(env));
    add.args.push_back(trailing("args", "ARGS", "传给命令的参数(含 -flag 时用 `--` 分隔)"));
    c.subcommands.push_back(std::move(add));
    CommandDef remove = command("remove", "从全局 ~/.kiv/config.toml 移除 MCP 服务器", [](const MatchedValues& m) {
      return Commands(cmd::Mcp{McpRemove{*m.one("name")}});
    });
    remove.args.push_back(positional("name", "NAME", true, "服务器名"));
    c.subcommands.push_back(std::move(remove));
    CommandDef imp = command("import",
                                "导入标准 MCP 配置 JSON(Claude/Cline/Cursor 的 mcpServers、VS Code 的 servers), "
                                "逐个确认后转成砚码全局配置(只支持 stdio 型;sse/http 会跳过说明)",
                                [](const MatchedValues& m) { return Commands(cmd::Mcp{McpImport{*m.one("path")}}); });
    imp.args.push_back(
        positional("path", "PATH", true, "标准 MCP 配置 JSON 文件路径(如 ~/.cursor/mcp.json、.mcp.json)"));
    c.subcommands.push_back(std::move(imp));
    subs.push_back(std::move(c));
  }
  {
    CommandDef c = command("skill", "查看 / 安装技能(从本地 SKILL.md 或含 SKILL.md 的目录);裸 `kiv skill` 列出",
                           plain(cmd::Skill{}));
    c.hidden_aliases.push_back("skills");
    c.subcommands.push_back(
        command("list", "列出已发现的技能(全局 ~/.kiv/skills + 项目 .kiv/skills)", plain(cmd::Skill{SkillList{}})));
    CommandDef add = command("add", "安装技能:从本地 SKILL.md 文件,或含 SKILL.md 的目录,复制到 ~/.kiv/skills/<名>/",
                             [](const MatchedValues& m) { return Commands(cmd::Skill{SkillAdd{*m.one("source")}}); });
    add.args.push_back(
        positional("source", "SOURCE", true, "本地路径:一个 SKILL.md 文件,或含 SKILL.md 的目录(带脚本等辅助文件)"));
    c.subcommands.push_back(std::move(add));
    subs.push_back(std::move(c));
  }
  {
    CommandDef c = command("audit", "查看/校验/导出本地审计链", plain(cmd::Audit{}));
    CommandDef list = command("list", "显示最近的审计记录(默认 20 条)", [](const MatchedValues& m) {
      uint64_t last = 20;
      std::string reason;
      if (auto v = m.one("last")) parse_unsigned(*v, UINT64_MAX, last, reason);
      return Commands(cmd::Audit{AuditList{last}});
    });
    ArgDef last = positional("last", "LAST", false);
    last.check = ValueCheck::last;
    last.default_value = "20";
    list.args.push_back(std::move(last));
    c.subcommands.push_back(std::move(list));
    c.subcommands.push_back(command("verify", "校验哈希链完整性,任何篡改都会断链", plain(cmd::Audit{AuditVerify{}})));
    CommandDef exp = command("export", "导出完整审计链(JSONL)", [](const MatchedValues& m) {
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
                         [](const MatchedValues& m) { return Commands(cmd::Diff{m.one("reference")}); }));
  subs.back().args.push_back(positional("reference", "REFERENCE", false));

  subs.push_back(command("permissions", "查看可信执行的权限规则集(只读)", plain(cmd::Permissions{})));

  subs.push_back(command("undo", "撤销上次改动:回滚到最近检查点(交互确认;-y 跳过确认供脚本)",
                         [](const MatchedValues& m) { return Commands(cmd::Undo{m.given("yes")}); }));
  subs.back().args.push_back(flag("yes", "yes", 'y', ""));

  subs.push_back(command("commit", "提交已接受的改动;不带信息则调模型对 diff 生成一句",
                         [](const MatchedValues& m) { return Commands(cmd::Commit{m.list("message")}); }));
  subs.back().args.push_back(trailing("message", "MESSAGE"));

  subs.push_back(command("export", "导出当前/指定会话为 Markdown(人类可读转录,便于分享/PR/存档)",
                         [](const MatchedValues& m) { return Commands(cmd::Export{m.one("path")}); }));
  subs.back().args.push_back(positional("path", "PATH", false, "输出路径;缺省为 cwd 下 kiv-会话-<id>.md"));

  {
    CommandDef c = command("memory", "查看 / 追加 / 编辑项目记忆 KIV.md", plain(cmd::Memory{}));
    c.subcommands.push_back(command("show", "打印当前 KIV.md(默认)", plain(cmd::Memory{MemoryShow{}})));
    CommandDef add = command("add", "追加一条到 KIV.md(不存在则用模板创建)", [](const MatchedValues& m) {
      return Commands(cmd::Memory{MemoryAdd{m.list("text")}});
    });
    add.args.push_back(trailing("text", "TEXT"));
    c.subcommands.push_back(std::move(add));
    c.subcommands.push_back(command("edit", "用 $EDITOR 打开 KIV.md", plain(cmd::Memory{MemoryEdit{}})));
    subs.push_back(std::move(c));
  }
  {
    CommandDef c = command("completions", "生成 shell 补全脚本到 stdout(bash/zsh/fish/powershell)",
                           [](const MatchedValues& m) -> std::optional<Commands> {
                             std::string s = *m.one("shell");
                             for (Shell k : {Shell::bash, Shell::elvish, Shell::fish, Shell::powershell, Shell::zsh})
                               if (shell_name(k) == s) return cmd::Completions{k};
                             return std::nullopt;
                           });
    ArgDef shell = positional("shell", "SHELL", true, "目标 shell");
    shell.check = ValueCheck::shell;
    shell.possible_values = {"bash", "elvish", "fish", "powershell", "zsh"};
    c.args.push_back(std::move(shell));
    subs.push_back(std::move(c));
  }
  top.free_words = true;
  return top;
}

CommandDef build_cli_command() {
  CommandDef top = command("kiv", "砚码 Kiv —— 维洛终端 AI 编程 Agent");
  top.version = true;
  top = build_subcommands(std::move(top));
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
  resume.optional_value = true;
  global(std::move(resume));
  ArgDef turns = option("max_turns", "max-turns", "N",
                        "最大模型轮次上限:无人值守 / 无头运行防无限循环(交互模式同样生效,作安全阀)。 "
                        "不设则不额外限制(仍受内部硬顶保护)。");
  turns.check = ValueCheck::max_turns;
  global(std::move(turns));
  global(option("output_schema", "output-schema", "SCHEMA",
                "无头模式:用 JSON Schema 约束最终结果(内联 JSON 或 @文件路径); "
                "CI/SDK 得到确定性、可机读的结构化输出。仅 -p 下生效。"));
  return top;
}

// ---- Help and usage texts -------------------------------------------------

namespace {

constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

// How an argument is written in messages: "--model <MODEL>", "[LAST]".
std::string arg_display(const ArgDef& a) {
  if (a.kind == ArgKind::positional) {
    if (a.trailing) return "[" + a.value_name + "]...";
    return a.required ? "<" + a.value_name + ">" : "[" + a.value_name + "]";
  }
  std::string s = "--" + a.long_name;
  if (a.kind == ArgKind::option) s += a.optional_value ? " [<" + a.value_name + ">]" : " <" + a.value_name + ">";
  return s;
}

}  // namespace

std::vector<const ArgDef*> options_at(const CommandDef& def, const CommandDef& root) {
  std::vector<const ArgDef*> out;
  for (const auto& a : def.args)
    if (a.kind != ArgKind::positional && !a.global) out.push_back(&a);
  for (const auto& g : root.args) {
    if (!g.global) continue;
    bool shadowed = std::any_of(out.begin(), out.end(), [&](const ArgDef* o) { return o->long_name == g.long_name; });
    if (!shadowed) out.push_back(&g);
  }
  return out;
}

namespace {

std::vector<const ArgDef*> positionals(const CommandDef& def) {
  std::vector<const ArgDef*> out;
  for (const auto& a : def.args)
    if (a.kind == ArgKind::positional) out.push_back(&a);
  return out;
}

// "kiv mcp add [OPTIONS] <NAME> <COMMAND> [ARGS]..." with the program's name.
std::string usage_line(const std::vector<const CommandDef*>& path, const std::string& bin) {
  std::string s = bin;
  for (size_t i = 1; i < path.size(); ++i) s += " " + path[i]->name;
  const CommandDef& def = *path.back();
  s += " [OPTIONS]";
  for (const ArgDef* p : positionals(def)) s += " " + arg_display(*p);
  if (def.has_subcommands() || def.free_words) s += def.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return s;
}

void append_table(std::string& out, const std::vector<std::pair<std::string, std::string>>& rows) {
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, utf8::display_width(r.first));
  for (const auto& r : rows) {
    out += "  " + r.first;
    if (!r.second.empty()) {
      out.append(width - utf8::display_width(r.first) + 2, ' ');
      out += r.second;
    }
    out += '\n';
  }
}

std::string render_help(const std::vector<const CommandDef*>& path, const std::string& bin) {
  const CommandDef& def = *path.back();
  const CommandDef& root = *path.front();
  std::string out = def.about + "\n\nUsage: " + usage_line(path, bin) + "\n";

  if (def.has_subcommands()) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& sub : def.subcommands) rows.emplace_back(sub.name, sub.about);
    rows.emplace_back("help", std::string(kHelpAbout));
    out += "\nCommands:\n";
    append_table(out, rows);
  }
  auto pos = positionals(def);
  if (!pos.empty()) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const ArgDef* p : pos) {
      std::string help = p->help;
      auto add = [&](const std::string& note) { help += (help.empty() ? "" : " ") + note; };
      if (p->default_value) add("[default: " + *p->default_value + "]");
      if (!p->possible_values.empty()) {
        std::string list;
        for (const auto& v : p->possible_values) list += (list.empty() ? "" : ", ") + v;
        add("[possible values: " + list + "]");
      }
      rows.emplace_back(arg_display(*p), help);
    }
    out += "\nArguments:\n";
    append_table(out, rows);
  }
  std::vector<std::pair<std::string, std::string>> rows;
  auto spec = [](const ArgDef& a) {
    std::string s = a.short_name ? std::string("-") + a.short_name + ", " : std::string("    ");
    return s + arg_display(a);
  };
  for (const ArgDef* o : options_at(def, root)) rows.emplace_back(spec(*o), o->help);
  rows.emplace_back("-h, --help", "Print help");
  if (def.version) rows.emplace_back("-V, --version", "Print version");
  out += "\nOptions:\n";
  append_table(out, rows);
  return out;
}

std::string render_help_of_help(const std::vector<const CommandDef*>& path, const std::string& bin) {
  std::string usage = bin;
  for (size_t i = 1; i < path.size(); ++i) usage += " " + path[i]->name;
  std::string out = std::string(kHelpAbout) + "\n\nUsage: " + usage + " help [COMMAND]...\n\nArguments:\n";
  append_table(out, {{"[COMMAND]...", "Print help for the subcommand(s)"}});
  return out;
}

// Jaro similarity of two texts, by characters.
double jaro(std::string_view a, std::string_view b) {
  auto chars = [](std::string_view s) {
    std::vector<char32_t> v;
    for (size_t i = 0; i < s.size();) v.push_back(utf8::decode(s, i));
    return v;
  };
  auto x = chars(a), y = chars(b);
  if (x.empty() && y.empty()) return 1.0;
  if (x.empty() || y.empty()) return 0.0;
  size_t window = std::max(x.size(), y.size()) / 2;
  window = window > 0 ? window - 1 : 0;
  std::vector<bool> mx(x.size()), my(y.size());
  size_t matches = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    size_t lo = i > window ? i - window : 0, hi = std::min(y.size(), i + window + 1);
    for (size_t j = lo; j < hi; ++j) {
      if (!my[j] && x[i] == y[j]) {
        mx[i] = my[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  size_t transpositions = 0;
  for (size_t i = 0, j = 0; i < x.size(); ++i) {
    if (!mx[i]) continue;
    while (!my[j]) ++j;
    if (x[i] != y[j]) ++transpositions;
    ++j;
  }
  double m = static_cast<double>(matches);
  return (m / x.size() + m / y.size() + (m - transpositions / 2.0) / m) / 3.0;
}

// The candidate most similar to `word` when it is similar enough.
std::optional<std::string> similar(std::string_view word, const std::vector<std::string>& candidates) {
  std::optional<std::string> best;
  double best_score = 0.7;
  for (const auto& c : candidates) {
    double score = jaro(word, c);
    if (score > best_score) {
      best_score = score;
      best = c;
    }
  }
  return best;
}

// A usage error on its way out of the parser.
struct UsageError {
  ParseExit exit;
};

bool parse_unsigned(std::string_view text, uint64_t max, uint64_t& value, std::string& reason) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) {
    reason = "cannot parse integer from empty string";
    return false;
  }
  for (char c : text) {
    if (c < '0' || c > '9') {
      reason = "invalid digit found in string";
      return false;
    }
  }
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || value > max) {
    reason = "number too large to fit in target type";
    return false;
  }
  return true;
}

// One level of the command line: the command and what was given to it.
struct Level {
  const CommandDef* def;
  std::map<std::string, std::vector<std::string>> values;  // id -> values (a flag holds one "")
  size_t next_positional = 0;
  bool any_word = false;  // some word followed the command's name
};

class Parser {
 public:
  explicit Parser(const std::vector<std::string>& argv) : root_(build_cli_command()), words_(argv) {
    std::string_view program = argv.empty() ? std::string_view("kiv") : std::string_view(argv[0]);
    size_t slash = program.rfind('/');
    bin_ = std::string(slash == std::string_view::npos ? program : program.substr(slash + 1));
    if (bin_.empty()) bin_ = "kiv";
    bin_ = utf8::lossy(bin_);
  }

  ParseResult run() {
    try {
      enter(&root_);
      for (size_t k = 1; k < words_.size(); ++k)
        if (!utf8::is_valid(words_[k])) fail("invalid UTF-8 was detected in one or more arguments");
      parse();
      return build();
    } catch (UsageError& e) {
      return std::move(e.exit);
    }
  }

 private:
  std::vector<const CommandDef*> path() const {
    std::vector<const CommandDef*> p;
    for (const auto& l : levels_) p.push_back(l.def);
    return p;
  }

  [[noreturn]] void fail(const std::string& problem, const std::string& tip = {}) {
    std::string text = "error: " + problem + "\n";
    if (!tip.empty()) text += "\n  tip: " + tip + "\n";
    text += "\nUsage: " + usage_line(path(), bin_) + "\n\nFor more information, try '--help'.\n";
    throw UsageError{ParseExit{true, std::move(text), 2}};
  }

  [[noreturn]] void help(const std::vector<const CommandDef*>& p, bool to_stderr = false, int status = 0) {
    throw UsageError{ParseExit{to_stderr, render_help(p, bin_), status}};
  }

  Level& level() { return levels_.back(); }

  const ArgDef* find_long(std::string_view name) {
    for (const ArgDef* o : options_at(*level().def, root_))
      if (o->long_name == name) return o;
    return nullptr;
  }

  const ArgDef* find_short(char c) {
    for (const ArgDef* o : options_at(*level().def, root_))
      if (o->short_name == c) return o;
    return nullptr;
  }

  const ArgDef* pending_positional() {
    auto pos = positionals(*level().def);
    return level().next_positional < pos.size() ? pos[level().next_positional] : nullptr;
  }

  // Whether an unknown word beginning with "-" can open the current trailing
  // list (mcp add's ARGS takes such words).
  bool hyphen_value_allowed() {
    const ArgDef* p = pending_positional();
    return p && p->trailing && p->id == "args";
  }

  void check_value(const ArgDef& a, const std::string& value) {
    std::string reason;
    uint64_t n = 0;
    switch (a.check) {
      case ValueCheck::text: return;
      case ValueCheck::max_turns:
        if (!parse_unsigned(value, UINT64_MAX, n, reason) || n < 1 || n > UINT32_MAX) {
          if (reason.empty() || reason.starts_with("number too large")) reason = value + " is not in 1..=4294967295";
          fail("invalid value '" + value + "' for '" + arg_display(a) + "': " + reason);
        }
        return;
      case ValueCheck::last:
        if (!parse_unsigned(value, UINT64_MAX, n, reason))
          fail("invalid value '" + value + "' for '" + arg_display(a) + "': " + reason);
        return;
      case ValueCheck::shell: {
        if (std::find(a.possible_values.begin(), a.possible_values.end(), value) != a.possible_values.end()) return;
        std::string list;
        for (const auto& v : a.possible_values) list += (list.empty() ? "" : ", ") + v;
        auto near = similar(value, a.possible_values);
        fail("invalid value '" + value + "' for '" + arg_display(a) + "'\n  [possible values: " + list + "]",
             near ? "a similar value exists: '" + *near + "'" : "");
      }
    }
  }

  void set(const ArgDef& a, std::string value) {
    auto& vals = level().values[a.id];
    if (!vals.empty() && !a.repeatable && a.kind != ArgKind::positional)
      fail("the argument '" + arg_display(a) + "' cannot be used multiple times");
    check_value(a, value);
    vals.push_back(std::move(value));
  }

  // Fills the next positional with words_[i]; a trailing list takes every
  // later word as well. Returns the index after the words taken.
  size_t take_positional(size_t i) {
    const ArgDef* p = pending_positional();
    if (!p) fail("unexpected argument '" + words_[i] + "' found");
    if (p->trailing) {
      for (size_t k = i; k < words_.size(); ++k) level().values[p->id].push_back(words_[k]);
      ++level().next_positional;
      return words_.size();
    }
    set(*p, words_[i]);
    ++level().next_positional;
    return i + 1;
  }

  void enter(const CommandDef* sub) {
    levels_.push_back(Level{sub, {}, 0, false});
  }

  [[noreturn]] void help_for_names(size_t i) {
    std::vector<const CommandDef*> p = path();
    for (; i < words_.size(); ++i) {
      if (words_[i] == "help" && p.back()->has_subcommands())
        throw UsageError{ParseExit{false, render_help_of_help(p, bin_), 0}};
      const CommandDef* sub = p.back()->find_subcommand(words_[i]);
      if (!sub) fail("unrecognized subcommand '" + words_[i] + "'");
      p.push_back(sub);
    }
    help(p);
  }

  void unknown_subcommand(const std::string& word) {
    std::vector<std::string> names;
    for (const auto& s : level().def->subcommands) names.push_back(s.name);
    auto near = similar(word, names);
    fail("unrecognized subcommand '" + word + "'", near ? "a similar subcommand exists: '" + *near + "'" : "");
  }

  void parse() {
    bool options_ended = false;
    size_t i = 1;
    while (i < words_.size()) {
      const std::string& w = words_[i];
      if (levels_.size() > 1) level().any_word = true;
      if (!options_ended && w == "--") {
        options_ended = true;
        ++i;
        continue;
      }
      if (!options_ended && w.size() > 1 && w[0] == '-') {
        if (w[1] == '-') {
          i = long_option(i);
        } else {
          i = short_cluster(i);
        }
        continue;
      }
      const CommandDef& def = *level().def;
      if (def.has_subcommands() && !options_ended) {
        if (const CommandDef* sub = def.find_subcommand(w)) {
          enter(sub);
          ++i;
          continue;
        }
        if (w == "help") help_for_names(i + 1);
      }
      if (def.free_words) {
        free_words_.assign(words_.begin() + static_cast<std::ptrdiff_t>(i), words_.end());
        return;
      }
      if (def.has_subcommands()) {
        if (options_ended) fail("unexpected argument '" + w + "' found");
        unknown_subcommand(w);
      }
      i = take_positional(i);
    }
    finish();
  }

  size_t long_option(size_t i) {
    const std::string& w = words_[i];
    std::string name = w.substr(2);
    std::optional<std::string> inline_value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      inline_value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "help") help(path());
    if (name == "version" && level().def->version) version();
    const ArgDef* a = find_long(name);
    if (!a) {
      if (hyphen_value_allowed()) return take_positional(i);
      std::vector<std::string> names;
      for (const ArgDef* o : options_at(*level().def, root_)) names.push_back(o->long_name);
      names.push_back("help");
      if (level().def->version) names.push_back("version");
      auto near = similar(name, names);
      std::string tip = near ? "a similar argument exists: '--" + *near + "'" : "";
      if (tip.empty() && pending_positional()) tip = "to pass '" + w + "' as a value, use '-- " + w + "'";
      fail("unexpected argument '" + w + "' found", tip);
    }
    if (a->kind == ArgKind::flag) {
      if (inline_value)
        fail("unexpected value '" + *inline_value + "' for '" + arg_display(*a) + "' found; no more were expected");
      set(*a, "");
      return i + 1;
    }
    if (inline_value) {
      set(*a, *inline_value);
      return i + 1;
    }
    bool has_next = i + 1 < words_.size();
    const std::string* next = has_next ? &words_[i + 1] : nullptr;
    bool next_is_option = next && next->size() > 1 && (*next)[0] == '-';
    if (a->optional_value) {
      const CommandDef& def = *level().def;
      bool names_command = next && def.has_subcommands() && (def.find_subcommand(*next) || *next == "help");
      if (!next || next_is_option || names_command) {
        set(*a, "");
        return i + 1;
      }
      set(*a, *next);
      return i + 2;
    }
    if (!next || next_is_option) fail("a value is required for '" + arg_display(*a) + "' but none was supplied");
    set(*a, *next);
    return i + 2;
  }

  size_t short_cluster(size_t i) {
    const std::string& w = words_[i];
    std::vector<const ArgDef*> flags;
    for (size_t k = 1; k < w.size(); ++k) {
      char c = w[k];
      if (c == 'h') help(path());
      if (c == 'V' && level().def->version) version();
      const ArgDef* a = find_short(c);
      if (!a) {
        if (hyphen_value_allowed()) return take_positional(i);
        size_t len = 1;
        while (k + len < w.size() && (static_cast<unsigned char>(w[k + len]) & 0xC0) == 0x80) ++len;
        std::string opt = "-" + w.substr(k, len);
        std::string tip = pending_positional() ? "to pass '" + w + "' as a value, use '-- " + w + "'" : "";
        fail("unexpected argument '" + opt + "' found", tip);
      }
      flags.push_back(a);
    }
    for (const ArgDef* f : flags) set(*f, "");
    return i + 1;
  }

  [[noreturn]] void version() {
    throw UsageError{ParseExit{false, "kiv " + std::string(kVersion) + "\n", 0}};
  }

  // Checks what the last level still lacks.
  void finish() {
    const Level& l = level();
    const CommandDef& def = *l.def;
    if (def.subcommand_required) {
      if (!l.any_word) help(path(), true, 2);
      std::string names;
      for (const auto& s : def.subcommands) names += s.name + ", ";
      fail("'" + bin_ + " " + def.name + "' requires a subcommand but one was not provided\n  [subcommands: " + names +
           "help]");
    }
    std::string missing;
    for (const ArgDef* p : positionals(def))
      if (p->required && !l.values.count(p->id)) missing += "\n  " + arg_display(*p);
    if (!missing.empty()) fail("the following required arguments were not provided:" + missing);
  }

  // ---- Conversion into Cli ----

  const std::vector<std::string>* values(size_t depth, const std::string& id) const {
    if (depth >= levels_.size()) return nullptr;
    auto it = levels_[depth].values.find(id);
    return it == levels_[depth].values.end() ? nullptr : &it->second;
  }
  std::optional<std::string> one(size_t depth, const std::string& id) const {
    auto v = values(depth, id);
    if (!v || v->empty()) return std::nullopt;
    return v->front();
  }
  std::vector<std::string> list(size_t depth, const std::string& id) const {
    auto v = values(depth, id);
    return v ? *v : std::vector<std::string>{};
  }
  // A global option's value: the deepest level that gave it wins.
  std::optional<std::string> global(const std::string& id) const {
    for (size_t d = levels_.size(); d-- > 0;)
      if (auto v = one(d, id)) return v;
    return std::nullopt;
  }

  Cli build() const {
    Cli cli;
    cli.subcommand = build_command();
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
    if (cli.yes && cli.subcommand)
      if (auto* undo = std::get_if<cmd::Undo>(&*cli.subcommand)) undo->yes = true;
    return cli;
  }

  std::optional<Commands> build_command() const {
    if (!free_words_.empty()) return TaskWords{free_words_};
    for (size_t d = levels_.size(); d-- > 1;) {
      if (levels_[d].def->make) return levels_[d].def->make(MatchedValues{levels_[d].values});
    }
    return std::nullopt;
  }

  CommandDef root_;
  const std::vector<std::string>& words_;
  std::string bin_;
  std::vector<Level> levels_;
  std::vector<std::string> free_words_;
};

}  // namespace

ParseResult parse_args(const std::vector<std::string>& argv) {
  Parser parser(argv);
  return parser.run();
}

namespace {

}  // namespace

bool use_color(int fd) {
  if (env_value("NO_COLOR")) return false;
  std::optional<std::string_view> force = env_value("CLICOLOR_FORCE");
  if (force && *force != "0") return true;
  bool clicolor_set = std::getenv("CLICOLOR") != nullptr;
  if (clicolor_set && std::string_view(std::getenv("CLICOLOR")) == "0") return false;
  if (!isatty(fd)) return false;
  std::optional<std::string_view> term = env_value("TERM");
  return (term && *term != "dumb") || clicolor_set;
}

std::string style_parser_text(const std::string& text) {
  static const std::pair<std::string_view, std::string_view> kStyles[] = {
      {"error:", "\x1b[1m\x1b[31m"}, {"  tip:", "\x1b[32m"},     {"Usage:", "\x1b[1m\x1b[4m"},
      {"Commands:", "\x1b[1m\x1b[4m"}, {"Arguments:", "\x1b[1m\x1b[4m"}, {"Options:", "\x1b[1m\x1b[4m"},
  };
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string_view line(text.data() + pos, end - pos);
    bool styled = false;
    for (const auto& [head, style] : kStyles) {
      if (line.starts_with(head)) {
        out.append(style).append(head).append("\x1b[0m").append(line.substr(head.size()));
        styled = true;
        break;
      }
    }
    if (!styled) out.append(line);
    pos = end;
  }
  return out;
}

Cli parse_cli(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  ParseResult result = parse_args(args);
  if (auto* cli = std::get_if<Cli>(&result)) return std::move(*cli);
  ParseExit& exit = std::get<ParseExit>(result);
  std::FILE* stream = exit.to_stderr ? stderr : stdout;
  if (use_color(exit.to_stderr ? STDERR_FILENO : STDOUT_FILENO)) exit.text = style_parser_text(exit.text);
  std::fwrite(exit.text.data(), 1, exit.text.size(), stream);
  std::fflush(stream);
  std::exit(exit.status);
}

}  // namespace kiv::cli
