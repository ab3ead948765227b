// kiv mcp add, remove and import, and the tool page: the question before
// every addition, the audit records, escaped names and env values that never
// reach a page or the log.
#include <gtest/gtest.h>

#include "base/error.h"
#include "commands/mcp_cmd.h"
#include "config/config.h"
#include "pages_support.h"

namespace {

namespace fs = std::filesystem;
using kiv::test::KivProject;
using kiv::test::KivRun;
using kiv::test::read_file;
using kiv::test::write_file;

// A global config with whole-line and end-of-line comments and an existing server table; the tests
// search for each comment line, or compare the whole file byte for byte, to show that an edit
// leaves the rest of the text as written.
const char* const kCommentedConfig =
    "# 我的全局配置\n"
    "model = \"m1\"   # 行尾注释\n"
    "\n"
    "[mcp.servers.old]\n"
    "command = \"old-server\"  # 旧的\n"
    "\n"
    "# 末尾注释\n";

// Builds the exact prompt shown before each addition or import; shown_name must already be in
// shown form, a raw ESC written as the four characters \x1b, and the box ends at the answer marker
// with no newline, so the next output continues on that line.
std::string approval_box(const std::string& shown_name, const std::string& reason = "MCP 工具默认询问") {
  return "\n┌ 待批准:新增 MCP 服务器「" + shown_name + "」(将扩大可调用的工具与信任面)\n│ 原因:" + reason +
         "(新增服务器一律需人工确认)\n└ 允许执行? [y]是 [a]总是允许此类 [N]否 › ";
}

// Parses the global config; on a parse failure the test is marked failed but goes on with an empty
// FileConfig, so later lookups fail as missing servers instead of throwing on an empty optional.
kiv::FileConfig read_config(const KivProject& p) {
  std::optional<kiv::FileConfig> c = kiv::parse_file_config(read_file(p.config_path()));
  EXPECT_TRUE(c.has_value());
  return c.value_or(kiv::FileConfig{});
}

void expect_absent(const std::string& secret, const KivRun& r, const KivProject& p) {
  EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
  EXPECT_EQ(r.err.find(secret), std::string::npos) << secret;
  EXPECT_EQ(p.audit_text().find(secret), std::string::npos) << secret;
}

// With y on stdin the add must succeed with an empty stderr, keep every comment, store args and
// env, leave the old server alone, and write exactly one audit record whose fields name the server
// but never the env value.
TEST(McpAdd, WritesTheEntryAfterYesKeepingTheFileAsWritten) {
  KivProject p;
  fs::create_directories(p.kiv_dir());
  write_file(p.config_path(), kCommentedConfig);
  KivRun r = p.run({"mcp", "add", "--env", "TOKEN=tok-secret-value-999", "demo", "node", "server.js"}, "y\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, approval_box("demo") + "✓ 已写入 " + p.config_path().string() +
                       "\n下次启动 kiv 时连接生效(已记入本地审计链)。\n");
  std::string text = read_file(p.config_path());
  for (const char* kept : {"# 我的全局配置\n", "model = \"m1\"   # 行尾注释\n", "command = \"old-server\"  # 旧的\n",
                           "# 末尾注释\n"})
    EXPECT_NE(text.find(kept), std::string::npos) << kept << text;
  kiv::FileConfig c = read_config(p);
  ASSERT_TRUE(c.mcp.servers.contains("demo"));
  EXPECT_EQ(c.mcp.servers["demo"],
            (kiv::McpServerConfig{"node", {"server.js"}, {{"TOKEN", "tok-secret-value-999"}}}));
  EXPECT_EQ(c.mcp.servers["old"].command, "old-server");
  // The file now holds the TOKEN value, so it must be left readable and writable by its owner
  // only.
  EXPECT_EQ(kiv::test::mode_of(p.config_path()), 0600u);
  std::vector<kiv::AuditEntry> audit = p.audit();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].kind, "mcp-config");
  EXPECT_EQ(audit[0].target, "demo");
  EXPECT_EQ(audit[0].decision, "added");
  EXPECT_EQ(audit[0].reason, "确认后新增 MCP server");
  expect_absent("tok-secret-value-999", r, p);

  // The same name again: warned about, and "a" counts as yes.
  KivRun again = p.run({"mcp", "add", "demo", "node2"}, "a\n");
  EXPECT_EQ(again.status, 0);
  EXPECT_TRUE(again.out.starts_with("⚠ 全局已存在同名服务器「demo」,继续将覆盖其配置。\n")) << again.out;
  // Overwriting replaces the whole entry: the earlier args and TOKEN are gone, not merged with the
  // new command.
  EXPECT_EQ(read_config(p).mcp.servers["demo"], (kiv::McpServerConfig{"node2", {}, {}}));
}

TEST(McpAdd, RefusalAndPolicyDenialLeaveTheFileAlone) {
  KivProject p;
  fs::create_directories(p.kiv_dir());
  write_file(p.config_path(), kCommentedConfig);

  // The name carries a raw ESC and a color sequence: the prompt must show it as literal \x1b text,
  // while the audit record keeps the bytes as given.
  KivRun no = p.run({"mcp", "add", "demo\x1b[31m", "node"}, "n\n");
  EXPECT_EQ(no.status, 0);
  EXPECT_EQ(no.out, approval_box("demo\\x1b[31m") + "已取消,未修改配置。\n");
  EXPECT_EQ(read_file(p.config_path()), kCommentedConfig);
  std::vector<kiv::AuditEntry> audit = p.audit();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].target, "demo\x1b[31m");  // stored as given
  EXPECT_EQ(audit[0].decision, "rejected");
  EXPECT_EQ(audit[0].reason, "用户拒绝");

  // A deny rule refuses before any question; stdin is closed.
  std::string denying = std::string(kCommentedConfig) + "[permissions]\ndeny = [\"Mcp(demo:*)\"]\n";
  write_file(p.config_path(), denying);
  // No input is given, so stdin is an empty pipe; stdout holding only the cancel line shows the
  // deny rule is checked before the question is printed.
  KivRun denied = p.run({"mcp", "add", "demo", "node"});
  EXPECT_EQ(denied.status, 0);
  EXPECT_EQ(denied.out, "已取消,未修改配置。\n");
  EXPECT_TRUE(denied.err.starts_with("\x1b[2m✗ 被权限策略拒绝新增「demo」:")) << denied.err;
  EXPECT_TRUE(denied.err.ends_with("\x1b[0m\n"));
  EXPECT_EQ(read_file(p.config_path()), denying);
  audit = p.audit();
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[1].decision, "denied");
  // The stderr line is wrapped in dim and reset sequences, and its reason text must equal the
  // denied record's reason exactly.
  EXPECT_EQ(denied.err, "\x1b[2m✗ 被权限策略拒绝新增「demo」:" + audit[1].reason + "\x1b[0m\n");

  // An allow rule in yolo mode still asks; end of input refuses.
  write_file(p.config_path(), "[permissions]\nmode = \"yolo\"\nallow = [\"Mcp(*)\"]\n");
  KivRun yolo = p.run({"mcp", "add", "demo", "node"});
  EXPECT_TRUE(yolo.out.find("┌ 待批准:新增 MCP 服务器「demo」") != std::string::npos) << yolo.out;
  EXPECT_EQ(p.audit().back().decision, "rejected");
}

// parse_env_pairs splits each text at its first '=' only, trims spaces around the key but keeps
// the value as given: " K2 =v " yields K2 and "v ", and "E=" an empty value.
TEST(McpAdd, EnvValuesAreSplitAtTheFirstEqualsSign) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(kiv::parse_env_pairs({"K=V=W", "E=", " K2 =v ", "U=ü"}),
            (Pairs{{"K", "V=W"}, {"E", ""}, {"K2", "v "}, {"U", "ü"}}));
  // Returns the full text of the kiv::Error thrown for these texts, or "no error", so each case is
  // a single string comparison.
  auto error_of = [](std::vector<std::string> texts) {
    try {
      kiv::parse_env_pairs(texts);
    } catch (const kiv::Error& e) {
      return e.full_text();
    }
    return std::string("no error");
  };
  // Error texts mask the value: the part after '=' becomes ***, while "=" alone has nothing to
  // mask, and a key of only spaces counts as empty.
  EXPECT_EQ(error_of({"=secret-v"}), "--env 的键不能为空(收到「=***」)");
  EXPECT_EQ(error_of({"  =v"}), "--env 的键不能为空(收到「  =***」)");
  EXPECT_EQ(error_of({"="}), "--env 的键不能为空(收到「=」)");
  // A text without '=' is masked whole when short; a long one keeps its first six and last four
  // characters, so the 20-character text below shows as ghp_01…cdef.
  EXPECT_EQ(error_of({"KV"}), "--env 需要 KEY=VAL 格式(收到「***」)");
  EXPECT_EQ(error_of({"ghp_0123456789abcdef"}), "--env 需要 KEY=VAL 格式(收到「ghp_01…cdef」)");
  EXPECT_EQ(error_of({"A=1", "KV", "=v"}), "--env 需要 KEY=VAL 格式(收到「***」)");
}

// A bad --env exits with status 2 before any question, even with y waiting on stdin: nothing on
// stdout, no config file, no audit record, and only the first bad entry is named.
TEST(McpAdd, MalformedEnvIsAUsageErrorThatShowsNoValue) {
  KivProject p;
  KivRun r = p.run({"mcp", "add", "--env", "=hidden-value-1", "--env", "KV", "demo", "node"}, "y\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "✗ --env 的键不能为空(收到「=***」)\n");
  EXPECT_FALSE(fs::exists(p.config_path()));
  EXPECT_TRUE(p.audit().empty());

  KivRun good = p.run({"mcp", "add", "--env", "K=V=W", "--env", " S =x ", "demo", "node"}, "y\n");
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_EQ(read_config(p).mcp.servers["demo"].env,
            (std::map<std::string, std::string>{{"K", "V=W"}, {"S", "x "}}));
}

// Each shared answer runs in a fresh project: only yes answers drop demo and write one removed
// record; every other answer, empty input included, leaves the file byte-identical and the audit
// log empty.
TEST(McpRemove, AsksAndRemovesOnlyOnYes) {
  for (const kiv::test::YesNoAnswer& c : kiv::test::kYesNoAnswers) {
    KivProject p;
    fs::create_directories(p.kiv_dir());
    std::string config = std::string(kCommentedConfig) + "[mcp.servers.demo]\ncommand = \"x\"\n";
    write_file(p.config_path(), config);
    KivRun r = p.run({"mcp", "remove", "demo"}, c.text);
    EXPECT_EQ(r.status, 0) << c.text;
    const std::string question = "确认从全局配置移除 MCP 服务器「demo」?(收紧信任面) [y]是 [N]否 › ";
    if (c.yes) {
      EXPECT_EQ(r.out, question + "✓ 已移除「demo」;下次启动生效。\n") << c.text;
      EXPECT_FALSE(read_config(p).mcp.servers.contains("demo"));
      EXPECT_NE(read_file(p.config_path()).find("command = \"old-server\"  # 旧的\n"), std::string::npos);
      ASSERT_EQ(p.audit().size(), 1u);
      EXPECT_EQ(p.audit()[0].decision, "removed");
      EXPECT_EQ(p.audit()[0].reason, "用户移除全局 MCP 服务器");
    } else {
      EXPECT_EQ(r.out, question + "已取消。\n") << c.text;
      EXPECT_EQ(read_file(p.config_path()), config);
      EXPECT_TRUE(p.audit().empty());
    }
  }
  // A fresh project has no config: removing an unknown name still exits 0, names it escaped with a
  // hint about project-level files, and audits nothing.
  KivProject p;
  KivRun missing = p.run({"mcp", "remove", "nope\x1b"}, "y\n");
  EXPECT_EQ(missing.status, 0);
  EXPECT_TRUE(missing.out.ends_with("(全局配置中没有「nope\\x1b」;项目级 kiv.toml 需手动编辑)\n")) << missing.out;
  EXPECT_TRUE(p.audit().empty());
}

// Entries without a command or with a remote transport are skipped with a note and use no answer,
// so n and y go to alpha and zeta; each offer lists command, args and env keys, never env values.
TEST(McpImport, AsksPerServerShowsNamesEscapedAndNeverTheValues) {
  KivProject p;
  fs::path json = kiv::test::source_dir() / "tests" / "commands" / "fixtures" / "import.json";
  KivRun r = p.run({"mcp", "import", json.string()}, "n\ny\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "· 跳过「nocmd」:缺 command 字段或为空\n"
            "· 跳过「remote-sse」:非 stdio 型(sse/http),砚码目前只支持 stdio\n"
            "· 跳过「web」:非 stdio 型(sse/http),砚码目前只支持 stdio\n"
            "\n发现 MCP server「alpha」:npx -y alpha-mcp · env: ALPHA_KEY\n" +
                approval_box("alpha") + "已跳过「alpha」\n" +
                "\n发现 MCP server「zeta\\x1b[31m」:uvx zeta\\x1b[2J --port 1 · env: MODE, TOKEN\n" +
                approval_box("zeta\\x1b[31m") + "✓ 已导入「zeta\\x1b[31m」\n" + "\n导入完成:1/2 个 server 已写入 " +
                p.config_path().string() + "(下次启动 kiv 时连接生效)。\n");
  kiv::FileConfig c = read_config(p);
  ASSERT_EQ(c.mcp.servers.size(), 1u);
  EXPECT_EQ(c.mcp.servers["zeta\x1b[31m"],
            (kiv::McpServerConfig{"uvx",
                                  {"zeta\x1b[2J", "--port", "1"},
                                  {{"MODE", "fast-secret-333"}, {"TOKEN", "zeta-secret-value-222"}}}));
  std::vector<kiv::AuditEntry> audit = p.audit();
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0].target, "alpha");
  EXPECT_EQ(audit[0].decision, "rejected");
  EXPECT_EQ(audit[1].target, "zeta\x1b[31m");
  EXPECT_EQ(audit[1].decision, "added");
  EXPECT_EQ(audit[1].reason, "确认后导入 MCP server");
  for (const char* secret : {"alpha-secret-value-111", "zeta-secret-value-222", "fast-secret-333"})
    expect_absent(secret, r, p);
}

// Unparseable JSON and JSON without a server object are usage errors with status 2; a file that
// can't be read exits with status 1 and the OS error as the cause.
TEST(McpImport, UnusableFiles) {
  KivProject p;
  write_file(p.dir() / "bad.json", "{\"mcpServers\": ");
  KivRun bad = p.run({"mcp", "import", "bad.json"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_TRUE(bad.err.starts_with("✗ JSON 解析失败:")) << bad.err;

  write_file(p.dir() / "none.json", "[]");
  KivRun none = p.run({"mcp", "import", "none.json"});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err, "✗ 找不到 mcpServers / servers 对象(不是标准 MCP 配置?)\n");

  KivRun missing = p.run({"mcp", "import", "missing.json"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "Error: 读取 missing.json 失败\n\nCaused by:\n    No such file or directory (os error 2)\n");

  // A FIFO or a device is refused at once, never waited on nor read.
  ASSERT_EQ(::mkfifo((p.dir() / "pipe.json").c_str(), 0600), 0);
  for (const std::string path : {"pipe.json", "/dev/zero"}) {
    KivRun special = p.run({"mcp", "import", path});
    EXPECT_EQ(special.status, 1);
    EXPECT_EQ(special.err, "Error: 读取 " + path + " 失败\n\nCaused by:\n    不是普通文件\n");
  }
  // 4u << 20 is 4194304 bytes, the 4 MiB limit; one byte more is refused by size before any
  // parsing.
  write_file(p.dir() / "big.json", std::string((4u << 20) + 1, ' '));
  EXPECT_EQ(p.run({"mcp", "import", "big.json"}).err,
            "Error: 读取 big.json 失败\n\nCaused by:\n    文件过大(超过 4 MiB)\n");

  write_file(p.dir() / "remote.json", "{\"servers\": {\"a\": {\"url\": \"u\"}}}");
  KivRun remote = p.run({"mcp", "import", "remote.json"});
  EXPECT_EQ(remote.status, 0);
  EXPECT_EQ(remote.out, "· 跳过「a」:非 stdio 型(sse/http),砚码目前只支持 stdio\n\n导入完成:0/0 个 server 已写入 " +
                            p.config_path().string() + "(下次启动 kiv 时连接生效)。\n");
  EXPECT_FALSE(fs::exists(p.config_path()));
}

TEST(McpToolPage, ServerTextIsShownEscaped) {
  KivProject p;
  std::string python = kiv::test::sh("python3 -c 'import sys; print(sys.executable)'");
  while (!python.empty() && python.back() == '\n') python.pop_back();
  fs::path server = kiv::test::source_dir() / "tests" / "commands" / "fixtures" / "esc_tools_server.py";
  fs::create_directories(p.kiv_dir());
  write_file(p.config_path(), "[mcp.servers.\"esc\\u001bsrv\"]\ncommand = \"" + python + "\"\nargs = [\"" +
                                  server.string() + "\"]\n");
  KivRun r = p.run({"mcp"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "已连接 1 个 MCP 工具:\n"
            "  mcp__esc\\x1bsrv__bad\\x1b[31mname — first \\x1b]0;pwned\\x07 line\n");
  EXPECT_EQ(p.run({"mcp", "list"}).out, r.out);
}

}  // namespace
