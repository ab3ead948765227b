// End to end: the built kiv binary as an interactive shell driven through
// its stdin, with a temporary HOME, a temporary git repository and the
// scripted gateway as a separate process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/process.h"
#include "base/utf8.h"
#include "support/e2e_gateway.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Result = kiv::test::Run;
using kiv::test::contains;
using kiv::test::lines_of;

// Drives the built binary as an interactive shell end to end. Each test feeds lines to its stdin,
// or types them into a detached tmux pane, with a scripted gateway process answering with canned
// replies. It then checks stdout, stderr, the requests the gateway recorded, the saved session
// JSON, the audit log and the git checkpoint refs. The Shell fixture owns a temporary HOME with a
// configured key and a temporary repository with one committed file, and builds the child's
// environment from these plus per-test overrides in extra_env_. Tests that need answers call
// start_gateway before running the binary; TmuxShell reuses the same environment but runs the
// binary in a real terminal and polls the captured screen.
const std::string kModel = "kiv-test-model";

// Counts occurrences by restarting the search one byte after each hit, so overlapping matches
// count: count_of("aaa", "aa") finds positions 0 and 1 and returns 2.
size_t count_of(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
  return n;
}

class Shell : public ::testing::Test {
 protected:
  // Commits a.txt before any run so checkpoints, /undo, /diff and the commit subcommand have a
  // HEAD to compare with; several tests read a.txt's committed content back out of a snapshot.
  void SetUp() override {
    fs::create_directory(repo_);
    kiv::test::write_file(repo_ / "a.txt", "原始内容\n");
    git("init -q && git add -A && git commit -qm init");
    // A configured key: no missing-key notice unless a test wants one.
    kiv::test::write_file(home_.path() / ".kiv" / "config.toml", "api_key = \"sk-test-123\"\n");
  }

  // Stops the gateway after every test, including one whose assertions failed early.
  void TearDown() override { stop_gateway(); }

  // Goes through the shell helper, so args may chain further commands with &&, as SetUp does.
  std::string git(const std::string& args) { return kiv::test::sh("git " + args, repo_); }

  void start_gateway(const json& script) { gateway_.start(script); }
  void stop_gateway() { gateway_.stop(); }
  // Each element is one request the current gateway received; tests read its parsed body under the
  // "json" key.
  std::vector<json> requests() const { return gateway_.requests(); }

  // HEAD and the gateway URL point the child at the temporary setup, the display and editor
  // variables are blanked so the host's settings do not reach it, and the git identity lets
  // commits succeed without a global config. Each extra_env_ entry replaces a default with the
  // same name or is appended: {"VISUAL", editor} replaces the empty VISUAL.
  std::vector<std::pair<std::string, std::string>> env() const {
    std::vector<std::pair<std::string, std::string>> e = {{"HOME", home_.path().string()},
                                                          {"KIV_API_BASE", gateway_.base_url},
                                                          {"KIV_MODEL", kModel},
                                                          {"KIV_NO_UPDATE_CHECK", "1"},
                                                          {"DISPLAY", ""},
                                                          {"WAYLAND_DISPLAY", ""},
                                                          {"VISUAL", ""},
                                                          {"EDITOR", ""},
                                                          {"GIT_AUTHOR_NAME", "Kiv Test"},
                                                          {"GIT_AUTHOR_EMAIL", "kiv@test.invalid"},
                                                          {"GIT_COMMITTER_NAME", "Kiv Test"},
                                                          {"GIT_COMMITTER_EMAIL", "kiv@test.invalid"}};
    for (const auto& extra : extra_env_) {
      auto same = std::find_if(e.begin(), e.end(), [&](const auto& kv) { return kv.first == extra.first; });
      if (same != e.end()) {
        same->second = extra.second;
      } else {
        e.push_back(extra);
      }
    }
    return e;
  }

  // Prepends the binary path to args and runs it in the repository with input as its stdin.
  Result kiv(std::vector<std::string> args, std::string_view input = {}) {
    args.insert(args.begin(), KIV_BINARY);
    return kiv::test::run(args, env(), repo_, input);
  }

  // Runs kiv with its stdin taken from `path` (a directory gives a read
  // error).
  Result kiv_with_stdin_from(const fs::path& path, const std::vector<std::string>& args = {}) {
    // exec makes the shell replace itself with the binary, so the returned status is the binary's
    // own; the redirection makes sh open path as the binary's stdin.
    std::string command = "exec " + std::string(KIV_BINARY);
    for (const std::string& a : args) command += " '" + a + "'";
    command += " < '" + path.string() + "'";
    return kiv::test::run({"sh", "-c", command}, env(), repo_);
  }

  // One path per saved session; a missing sessions directory means nothing was saved and yields an
  // empty list.
  std::vector<fs::path> session_files() const {
    std::vector<fs::path> out;
    fs::path dir = home_.path() / ".kiv" / "sessions";
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
    return out;
  }

  // Records a failure and returns a null JSON value, without parsing, when zero or several
  // sessions exist.
  json only_session() const {
    auto files = session_files();
    EXPECT_EQ(files.size(), 1u);
    if (files.size() != 1) return json();
    return json::parse(kiv::test::read_file(files[0]));
  }

  // The audit log is JSON Lines: one parsed object per line, which tests filter by kind, decision
  // and target.
  std::vector<json> audit() const {
    std::vector<json> out;
    fs::path path = home_.path() / ".kiv" / "audit.jsonl";
    if (!fs::exists(path)) return out;
    for (const std::string& line : lines_of(kiv::test::read_file(path))) out.push_back(json::parse(line));
    return out;
  }

  // Sorted by ref name; the tests expect each subject to be the task text after a fixed prefix.
  std::vector<std::string> checkpoint_subjects() {
    return lines_of(git("for-each-ref --sort=refname --format='%(contents:subject)' refs/kiv/ckpt/"));
  }

  // HOME is a separate temporary directory from the one holding the repository, so config,
  // sessions and the audit log never show up in the repository's git status.
  kiv::test::TempDir home_;
  kiv::test::TempDir work_;
  // Initialized from work_, so it must stay declared after work_: members are built in declaration
  // order.
  fs::path repo_ = work_ / "proj";
  kiv::test::ScriptedGateway gateway_{KIV_TEST_GATEWAY, work_.path(), 300, "http://127.0.0.1:9/v1"};
  // Read by env() on every run; a test sets it before the run it affects and must replace or clear
  // it for later runs, as the loop in TheRequestLeavesWhileTheCheckpointIsMade does.
  std::vector<std::pair<std::string, std::string>> extra_env_;
};

TEST_F(Shell, TypedLinesDriveCommandsTasksShellEscapesAndReferences) {
  // Two replies, used in order by the only two lines that reach the model: the task and the line
  // with the reference.
  start_gateway({{"replies", {{{"text", "第一条回答"}}, {{"text", "看过了"}}}}});
  // Nine lines: three that are blank after trimming (the third holds an ideographic space), three
  // commands, a task, a shell escape and a line with an at-sign reference.
  Result r = kiv({}, "\n \t\n\u3000\n/clear x\n/halp\n/model a b\n写个 README\n!echo hi\nsee @a.txt\n");
  EXPECT_EQ(r.status, 0) << r.err;

  // The banner, then one prompt per line read and one more at the end.
  EXPECT_TRUE(r.out.starts_with("\n  \x1b[38;5;50m")) << r.out;
  // Nine lines read plus the last prompt at end of input give 10.
  EXPECT_EQ(count_of(r.out, "\n› "), 10u) << r.out;
  // Blank lines only reprint the prompt; /clear with an argument counts as unknown and the
  // suggestion is the bare command.
  EXPECT_TRUE(contains(r.out, "\n› \n› \n› \n› 未知命令「/clear」。你是不是想输入 /clear?输入 /help 查看全部命令。\n"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "\n› 未知命令「/halp」。你是不是想输入 /help?输入 /help 查看全部命令。\n"));
  // Only the first argument of /model is used, so both requests carry model a.
  EXPECT_TRUE(contains(r.out, "\n› (模型已切换为 a)\n"));
  EXPECT_TRUE(contains(r.out, "第一条回答"));
  EXPECT_TRUE(contains(r.out, "\n› hi\n\n"));
  EXPECT_TRUE(contains(r.out, "\n›   (已引用 a.txt)\n看过了"));
  EXPECT_FALSE(contains(r.out, "未配置 API Key"));
  EXPECT_FALSE(contains(r.out, "首次运行"));
  EXPECT_TRUE(contains(r.err, "\x1b[2m⚙ 执行命令 echo hi\x1b[0m\n")) << r.err;

  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["json"]["model"], "a");
  const json& first = reqs[0]["json"]["messages"];
  // The system message plus the typed task.
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[1]["content"], "写个 README");
  const json& second = reqs[1]["json"]["messages"];
  // System, task, first answer, the shell escape's output fed back as a user message, and the
  // reference line with the file's content appended.
  ASSERT_EQ(second.size(), 5u);
  EXPECT_EQ(second[3], json({{"content", "[!命令输出] 在终端执行了 `echo hi`,输出:\nhi\n"}, {"role", "user"}}));
  EXPECT_EQ(second[4]["content"], "see @a.txt\n\n<引用文件 a.txt>\n原始内容\n\n</引用文件>");

  json session = only_session();
  EXPECT_EQ(session["model"], "a");
  EXPECT_EQ(session["title"], "写个 README");
  // The five messages of the second request plus its answer.
  ASSERT_EQ(session["history"].size(), 6u);
  EXPECT_EQ(session["history"][5]["content"], "看过了");
  // Only the two lines sent to the model made checkpoints; commands and the shell escape made
  // none.
  EXPECT_EQ(checkpoint_subjects(),
            (std::vector<std::string>{"kiv checkpoint: 写个 README", "kiv checkpoint: see @a.txt"}));
}

TEST_F(Shell, OnlyTasksClearAndShellOutputSave) {
  start_gateway({{"replies", {{{"text", "1. 先读代码"}}}}});
  // Nothing here is an ordinary task: a model switch, a plan answered n, and pages that only
  // print.
  Result r = kiv({}, "/model other\n/plan 想个办法\nn\n/undo\n/todos\n/help\n/context\n/skills\n");
  EXPECT_EQ(r.status, 0) << r.err;
  // Commands alone and the plan flow leave no saved session.
  EXPECT_TRUE(session_files().empty());
  EXPECT_TRUE(contains(r.out, "\x1b[2m(计划模式:只读调研,不会改动任何文件)\x1b[0m\n1. 先读代码\n执行该计划? [y]执行 [N]留在对话继续讨论 › "
                                  "\x1b[2m(计划已保留在对话中,可继续讨论或 /plan 重新规划)\x1b[0m\n"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "\n› (暂无检查点;还没有可撤销的改动)\n"));
  EXPECT_TRUE(contains(r.out, "\n› \n\n› /v 语音 · /plan <任务> 计划"));
  // One round: the system message, the plan request and the plan's answer make the three messages.
  EXPECT_TRUE(contains(r.out, "\n› 上下文用量\n  模型    other\n  轮次    1 轮 · 历史 3 条消息\n"));
  EXPECT_TRUE(contains(r.out, "\n› (无技能;放 ~/.kiv/skills/<名>/SKILL.md 或项目 .kiv/skills/)\n"));
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["json"]["model"], "other");
  std::string plan_message = reqs[0]["json"]["messages"][1]["content"];
  EXPECT_TRUE(plan_message.starts_with("<plan-mode>")) << plan_message;
  EXPECT_TRUE(checkpoint_subjects().empty());

  // A fresh run with only /clear does write a session, holding just the system message.
  r = kiv({}, "/clear\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "\n› (已清空对话与待办)\n"));
  json session = only_session();
  ASSERT_EQ(session["history"].size(), 1u);
  EXPECT_EQ(session["history"][0]["role"], "system");
}

TEST_F(Shell, ClearAfterResumingAHistoryWithoutSystemMessageKeepsNothing) {
  // A stored session whose history holds a user message and no system message.
  kiv::test::write_file(home_.path() / ".kiv" / "sessions" / "s1.json",
                        json({{"id", "s1"}, {"cwd", repo_.string()}, {"model", "m"}, {"created_ts", 1},
                              {"updated_ts", 1}, {"title", "旧"},
                              {"history", {{{"role", "user"}, {"content", "旧问题"}}}}, {"todos", json::array()}})
                            .dump());
  Result r = kiv({"--resume", "s1"}, "/clear\n");
  EXPECT_EQ(r.status, 0) << r.err;
  json session = json::parse(kiv::test::read_file(home_.path() / ".kiv" / "sessions" / "s1.json"));
  // With no system message to keep, /clear is expected to leave an empty history and save it back
  // to the same file.
  EXPECT_EQ(session["history"], json::array());
}

TEST_F(Shell, ShellOutputOf2000CharactersGoesWholeAnd2001Cut) {
  std::string exact;
  // 2000 copies of a three-byte character, 6000 bytes, so the limit shown here counts characters,
  // not bytes.
  for (int i = 0; i < 2000; ++i) exact += "字";
  kiv::test::write_file(repo_ / "exact.txt", exact);
  kiv::test::write_file(repo_ / "over.txt", exact + "多");
  Result r = kiv({}, "!cat exact.txt\n!cat over.txt\n");
  EXPECT_EQ(r.status, 0) << r.err;
  // The terminal shows both outputs whole; only the copy put into history is cut.
  EXPECT_TRUE(contains(r.out, "\n› " + exact + "\n\n› " + exact + "多\n\n› ")) << r.out.substr(0, 300);
  json session = only_session();
  // The system message plus one entry per shell escape.
  ASSERT_EQ(session["history"].size(), 3u);
  EXPECT_EQ(session["history"][1]["content"], "[!命令输出] 在终端执行了 `cat exact.txt`,输出:\n" + exact);
  // For 2001 characters the first 2000 are kept, the header says the output was truncated, and a
  // line with an ellipsis marks the cut.
  EXPECT_EQ(session["history"][2]["content"],
            "[!命令输出] 在终端执行了 `cat over.txt`,输出(已截断):\n" + exact + "\n……");
}

TEST_F(Shell, LastLineWithoutLineEndAndAStrayByteAreStillRead) {
  start_gateway({{"replies", {{{"text", "收到"}}}}});
  // A lone 0xff byte is not valid UTF-8, and the final line ends without a newline before end of
  // input.
  Result r = kiv({}, "说 \xff 好\n!echo last");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "\n› last\n\n\n› ")) << r.out;
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The invalid byte arrives as U+FFFD both in the request and in the checkpoint subject.
  EXPECT_EQ(reqs[0]["json"]["messages"][1]["content"], "说 \uFFFD 好");
  EXPECT_EQ(checkpoint_subjects(), (std::vector<std::string>{"kiv checkpoint: 说 \uFFFD 好"}));
}

TEST_F(Shell, AReadErrorOfStdinEndsWithTheErrorReport) {
  // A directory as stdin makes the first read fail rather than reach end of input.
  Result r = kiv_with_stdin_from(work_.path());
  EXPECT_EQ(r.status, 1);
  // The banner and the first prompt are printed before the failing read; the error goes to stderr
  // alone with exit status 1.
  EXPECT_TRUE(r.out.ends_with("\n› ")) << r.out;
  EXPECT_EQ(r.err, "Error: Is a directory (os error 21)\n");
}

TEST_F(Shell, UndoAsksAndRecordsEveryAnswer) {
  start_gateway({{"replies", {{{"text", "好"}}}}});
  // Task, an edit by shell escape, /undo answered " yes " (accepted though padded), a second edit,
  // /undo answered with an empty line, and a last /undo left with no answer at end of input; --yes
  // does not skip the /undo question.
  Result r = kiv({"--yes"}, "改 a\n!echo 改过 > a.txt\n/undo\n yes \n!echo 又改 > a.txt\n/undo\n\n/undo\n");
  EXPECT_EQ(r.status, 0) << r.err;
  // Only the first undo ran, so the second edit stays.
  EXPECT_EQ(kiv::test::read_file(repo_ / "a.txt"), "又改\n");
  std::smatch m;
  // Takes the checkpoint id, two digit groups joined by a dash, from the listing line that ends
  // with the task text.
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("│ ([0-9]+-[0-9]+)  [^\n]*  改 a\n"))) << r.out;
  std::string id = m[1].str();
  EXPECT_TRUE(contains(r.out, "\n┌ 即将撤销上一次改动,回滚工作区到检查点:\n│ " + id));
  EXPECT_TRUE(contains(r.out, "│ 会用快照覆盖当前被跟踪文件的改动(不可逆)。\n└ 确认回滚? [y]是 [N]否 › ✓ 已撤销:工作区回滚到检查点 " +
                                  id + "(改 a)\n  · 被跟踪文件的改动已还原;"));
  // Both the empty answer and end of input cancel.
  EXPECT_EQ(count_of(r.out, "(已取消,未改动任何文件)\n"), 2u);

  std::vector<json> undo;
  for (const json& e : audit())
    if (e["target"] == "checkpoint " + id) undo.push_back(e);
  // One audit record per answer, all against the same checkpoint and in the order asked.
  ASSERT_EQ(undo.size(), 3u);
  EXPECT_EQ(undo[0]["decision"], "allow");
  EXPECT_EQ(undo[0]["reason"], "/undo 确认回滚到最近检查点");
  EXPECT_EQ(undo[0]["kind"], "bash");
  EXPECT_EQ(undo[1]["decision"], "rejected");
  EXPECT_EQ(undo[1]["reason"], "/undo 用户取消回滚");
  EXPECT_EQ(undo[2]["decision"], "rejected");
}

TEST_F(Shell, CopyUsesAClipboardProgramElseOsc52) {
  fs::path bin = work_ / "bin";
  fs::create_directories(bin);
  // A script named pbcopy that writes its stdin to the file named by CLIP_OUT, so the test can
  // read what was copied.
  kiv::test::write_file(bin / "pbcopy", "#!/bin/sh\ncat > \"$CLIP_OUT\"\n");
  fs::permissions(bin / "pbcopy", fs::perms::owner_all);
  // The answer ends with an OSC title sequence closed by BEL and is copied raw; its 9 characters
  // are three CJK characters plus ESC, ], 0, ;, t and BEL.
  std::string answer = "复制我\x1b]0;t\x07";
  start_gateway({{"replies", {{{"text", answer}}, {{"text", answer}}}}});
  extra_env_ = {{"PATH", bin.string() + ":/usr/bin:/bin"}, {"CLIP_OUT", (work_ / "clip").string()}};
  // /copy before any answer has nothing to copy; the second /copy takes the reply to the task
  // line.
  Result r = kiv({}, "/copy\n问\n/copy\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "\n› (没有可复制的内容 —— 还没有助手回复)\n"));
  EXPECT_TRUE(contains(r.out, "(已复制最后一段回复到剪贴板 · pbcopy · 9 字符)\n")) << r.out;
  EXPECT_EQ(kiv::test::read_file(work_ / "clip"), answer);

  // No clipboard program: the terminal's OSC 52 sequence.
  extra_env_ = {{"PATH", "/usr/bin:/bin"}};
  r = kiv({}, "问\n/copy\n");
  EXPECT_EQ(r.status, 0) << r.err;
  // The payload is the base64 of the raw answer, controls included, and the notice follows the
  // closing BEL directly.
  EXPECT_TRUE(contains(r.out, "\x1b]52;c;" + kiv::base64_encode(answer) + "\x07(已复制最后一段回复到剪贴板 · OSC-52 · 9 字符)\n"))
      << r.out;
}

TEST_F(Shell, McpRemoveAsksAndImportChecksItsFile) {
  // A config with one MCP server, srv, to remove.
  kiv::test::write_file(home_.path() / ".kiv" / "config.toml",
                        "api_key = \"sk-test-123\"\n\n[mcp.servers.srv]\ncommand = \"/nonexistent/server\"\n");
  // Three removals: the first answered with an empty line, the second with "Yes", the third asked
  // again after srv is gone; then import with no path and with a missing one, an unknown
  // subcommand, and two malformed adds.
  Result r = kiv({}, "/mcp rm srv\n\n/mcp remove srv\nYes\n/mcp rm srv\ny\n/mcp import\n/mcp import nothing.json\n/mcp foo\n/mcp add srv\n/mcp add srv node --env\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "\n› 从全局配置移除 MCP 服务器「srv」?(收紧信任面) [y]是 [N]否 › 已取消。\n"));
  EXPECT_TRUE(contains(r.out, "[y]是 [N]否 › ✓ 已移除「srv」;重启后生效。\n"));
  // The third removal still asks before it finds nothing to remove.
  EXPECT_TRUE(contains(r.out, "[y]是 [N]否 › (全局配置里没有「srv」;项目级 kiv.toml 需手动编辑)\n"));
  EXPECT_TRUE(contains(r.out, "\n› 用法:/mcp import <标准 MCP 配置 JSON 路径>\n"));
  EXPECT_TRUE(contains(r.err, "✗ 读取 nothing.json 失败:No such file or directory (os error 2)\n")) << r.err;
  EXPECT_TRUE(contains(r.out, "\n› 未知子命令「foo」;用法:/mcp [list|add [--env KEY=VAL]... <名> <命令> [参数...]|remove <名>|import <json路径>]\n"));
  EXPECT_TRUE(contains(r.out, "\n› 用法:/mcp add [--env KEY=VAL]... <名> <命令> [参数...]\n"));
  EXPECT_TRUE(contains(r.out, "\n› --env 需要 KEY=VAL 参数\n\n› "));
  EXPECT_FALSE(contains(kiv::test::read_file(home_.path() / ".kiv" / "config.toml"), "srv"));
  int removed = 0;
  for (const json& e : audit())
    if (e["kind"] == "mcp-config" && e["decision"] == "removed" && e["target"] == "srv") ++removed;
  // Only the confirmed removal is audited as removed.
  EXPECT_EQ(removed, 1);
}

// /export and /mcp import take paths a repository may have prepared: a link
// out of the project and a FIFO.
TEST_F(Shell, ExportAndImportRefuseALinkOutOfTheProjectAndAFifo) {
  kiv::test::write_file(work_ / "victim.md", "keep\n");
  // An absolute link to a file outside the project.
  fs::create_symlink(work_ / "victim.md", repo_ / "out.md");
  // A relative link that climbs out of the project to the same file.
  fs::create_symlink("../victim.md", repo_ / "up.md");
  // A FIFO where /mcp import expects a JSON file.
  ASSERT_EQ(::mkfifo((repo_ / "pipe.json").c_str(), 0600), 0);
  fs::create_directory(repo_ / "docs");
  kiv::test::write_file(repo_ / "docs" / "real.md", "old\n");
  // A relative link that resolves inside the project, to docs/real.md.
  fs::create_symlink("docs/real.md", repo_ / "inside.md");
  // The file-creation mask of the shell that starts kiv decides the mode.
  std::string input = "/export out.md\n/export up.md\n/mcp import pipe.json\n/export new.md\n/export inside.md\n";
  // sh receives the binary path as $0, so exec "$0" runs it after umask 002 without further
  // quoting.
  Result r = kiv::test::run({"sh", "-c", "umask 002 && exec \"$0\"", KIV_BINARY}, env(), repo_, input);
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char* name : {"out.md", "up.md"})
    EXPECT_TRUE(contains(r.err, "✗ 导出失败:目标经符号链接指向项目外,拒绝写入:" + (repo_ / name).string() + "\n"))
        << r.err;
  // Neither refused export touched the file behind the links.
  EXPECT_EQ(kiv::test::read_file(work_ / "victim.md"), "keep\n");
  EXPECT_TRUE(contains(r.err, "✗ 读取 pipe.json 失败:不是普通文件\n")) << r.err;
  EXPECT_TRUE(contains(r.out, "✓ 已导出会话到 " + (repo_ / "new.md").string())) << r.out;
  // 0664 is 0666 with the other-write bit that mask 002 clears.
  EXPECT_EQ(kiv::test::file_mode(repo_ / "new.md"), 0664u);
  // A link that stays inside the project is written through.
  EXPECT_TRUE(kiv::test::read_file(repo_ / "docs" / "real.md").starts_with("# 砚码会话"));
  // The link itself remains; only its target was rewritten.
  EXPECT_TRUE(fs::is_symlink(repo_ / "inside.md"));
}

TEST_F(Shell, ModelCommitMessageLosesItsControlsAndTheUsersKeepsThem) {
  kiv::test::write_file(repo_ / "b.txt", "新文件\n");
  // A reply with colour escapes, a carriage return and text after it.
  start_gateway({{"replies", {{{"text", "\x1b[31m修复\x1b[0m 登录\r伪造的第二行"}}}}});
  Result r = kiv({"--yes", "commit"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The ESC bytes are gone, leaving the bracket text, and everything from the carriage return on
  // is cut.
  EXPECT_EQ(git("log -1 --format=%B"), "[31m修复[0m 登录\n\n");
  kiv::test::write_file(repo_ / "c.txt", "c\n");
  // A message given by the user keeps its tab.
  r = kiv({"--yes", "commit", "a\tb"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(git("log -1 --format=%B"), "a\tb\n\n");
}

TEST_F(Shell, CommitSubcommandWithAndWithoutAMessage) {
  kiv::test::write_file(repo_ / "b.txt", "新文件\n");
  // The words are joined with spaces; the quote and the $(...) must reach git literally.
  Result r = kiv({"--yes", "commit", "修复", "it's", "$(touch", "pwned)"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(git("log -1 --format=%s"), "修复 it's $(touch pwned)\n");
  EXPECT_FALSE(fs::exists(repo_ / "pwned"));
  EXPECT_TRUE(session_files().empty());
  EXPECT_FALSE(contains(r.out, "建议提交信息"));
  // The whole message is single-quoted, with the inner quote written as '\''.
  EXPECT_TRUE(contains(r.err, "⚙ 执行命令 git add -A && git commit -m '修复 it'\\''s $(touch pwned)'")) << r.err;

  // Without a message the model writes one from the status and the diff,
  // which is cut to 4000 characters.
  std::string big;
  // 5000 changed characters, so the diff must be cut.
  for (int i = 0; i < 5000; ++i) big += "改";
  kiv::test::write_file(repo_ / "a.txt", big + "\n");
  // A first line in corner brackets followed by an explanation line.
  start_gateway({{"replies", {{{"text", "「更新 a.txt 内容」\n解释"}}}}});
  r = kiv({"--yes", "commit"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Only the first line is used, without its brackets.
  EXPECT_TRUE(r.out.starts_with("\x1b[2m建议提交信息:\x1b[0m 更新 a.txt 内容\n")) << r.out;
  EXPECT_EQ(git("log -1 --format=%s"), "更新 a.txt 内容\n");
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  const json& msgs = reqs[0]["json"]["messages"];
  ASSERT_EQ(msgs.size(), 2u);
  // The commit-message request offers no tools.
  EXPECT_EQ(reqs[0]["json"].contains("tools"), false);
  std::string user = msgs[1]["content"];
  EXPECT_TRUE(user.starts_with("为下面这次改动写一句简洁的中文提交信息:\n\n变更文件清单:\n M a.txt\n\n\ndiff(可能已截断):\ndiff --git"))
      << user;
  std::string diff = user.substr(user.find("diff(可能已截断):\n") + std::string("diff(可能已截断):\n").size());
  // The diff part is cut to exactly 4000 characters, counted as characters, not bytes.
  EXPECT_EQ(kiv::utf8::char_count(diff), 4000u);
  EXPECT_TRUE(session_files().empty());

  // Clean tree: nothing asked.
  r = kiv({"--yes", "commit"});
  EXPECT_EQ(git("status --porcelain"), "");
  EXPECT_EQ(r.out, "(工作区干净,没有可提交的改动)\n");
  // Still the single request from the earlier script: the clean tree sent none.
  EXPECT_EQ(requests().size(), 1u);

  // An untracked file alone has no diff against HEAD: the description is the
  // status only.
  kiv::test::write_file(repo_ / "c.txt", "c\n");
  start_gateway({{"replies", {{{"text", "添加 c"}}}}});
  r = kiv({"--yes", "commit"});
  EXPECT_EQ(r.status, 0) << r.err;
  reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The header names the porcelain listing, and no diff section follows.
  EXPECT_EQ(reqs[0]["json"]["messages"][1]["content"], "为下面这次改动写一句简洁的中文提交信息:\n\n变更文件清单(porcelain):\n?? c.txt\n");
  EXPECT_EQ(git("log -1 --format=%s"), "添加 c\n");
}

TEST_F(Shell, CommitWithAFailedModelCallStagesNothing) {
  kiv::test::write_file(repo_ / "b.txt", "新文件\n");
  kiv::test::write_file(repo_ / "a.txt", "改了\n");
  std::string head = git("rev-parse HEAD");
  // The only scripted reply is an HTTP 500 error.
  start_gateway({{"replies", {{{"status", 500}, {"body", "boom"}}}}});
  Result r = kiv({"--yes", "commit"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "(未能生成提交信息;可用 /commit <你的信息> 手动指定)\n");
  // HEAD, index and working tree are as before: nothing is staged when no message came back.
  EXPECT_EQ(git("rev-parse HEAD"), head);
  EXPECT_EQ(git("diff --cached --name-only"), "");
  EXPECT_EQ(git("status --porcelain"), " M a.txt\n?? b.txt\n");
}

TEST_F(Shell, HeadlessCommitRefusesItsApprovals) {
  kiv::test::write_file(repo_ / "b.txt", "新文件\n");
  std::string head = git("rev-parse HEAD");
  // -p runs headless, so the commit's approval is refused rather than asked.
  Result r = kiv({"-p", "commit", "信息"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "(已取消:未提交)\n");
  EXPECT_TRUE(contains(r.err, "(无头模式:「执行命令 git add -A && git commit -m '信息'」需批准,自动拒绝)\n")) << r.err;
  EXPECT_EQ(git("rev-parse HEAD"), head);
  EXPECT_TRUE(session_files().empty());

  // Outside a repository.
  fs::path plain = work_ / "plain";
  fs::create_directories(plain);
  Result outside = kiv::test::run({KIV_BINARY, "--yes", "commit", "x"}, env(), plain);
  // Not being in a repository ends with status 0 and a notice.
  EXPECT_EQ(outside.status, 0);
  EXPECT_EQ(outside.out, "(当前目录不是 git 仓库,无法提交)\n");
}

TEST_F(Shell, ShellCommitFlowAsksAndCancelsOnNo) {
  kiv::test::write_file(repo_ / "b.txt", "新文件\n");
  // /commit answered n; then /commits, which the expected output treats as /commit with message s,
  // left unanswered at end of input.
  Result r = kiv({}, "/commit 加 b\nn\n/commits\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "┌ 待批准:执行命令 git add -A && git commit -m '加 b'\n")) << r.out;
  // The n and the end of input both cancel.
  EXPECT_EQ(count_of(r.out, "(已取消:未提交)\n"), 2u);
  EXPECT_TRUE(contains(r.out, "待批准:执行命令 git add -A && git commit -m 's'\n"));
  EXPECT_TRUE(session_files().empty());
}

TEST_F(Shell, InitialPlanAnsweredYesRunsThePlanWithACheckpoint) {
  start_gateway({{"replies", {{{"text", "1. 改 a"}}, {{"text", "已执行"}}}}});
  // The answer is accepted with padding and upper case.
  Result r = kiv({"--plan", "改", "a.txt"}, " YES \n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "1. 改 a\n执行该计划? [y]执行 [N]留在对话继续讨论 › 已执行\n› ")) << r.out;
  // The approved plan makes one checkpoint, named after the plan's task words.
  EXPECT_EQ(checkpoint_subjects(), (std::vector<std::string>{"kiv checkpoint: 改 a.txt"}));
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  std::vector<std::string> plan_tools;
  for (const json& t : reqs[0]["json"]["tools"]) plan_tools.push_back(t["function"]["name"]);
  // The planning request offers only the three reading tools.
  EXPECT_EQ(plan_tools, (std::vector<std::string>{"read_file", "grep", "list_dir"}));
  EXPECT_EQ(reqs[1]["json"]["messages"].back()["content"],
            "用户已批准上述计划。请严格按计划逐步执行,用 todo_write 跟踪每一步,完成后逐项核对验证。");
  // No save follows the plan flow, its execution run included.
  EXPECT_TRUE(session_files().empty());
}

// The request goes out while the task's checkpoint is made, in a typed task
// and in an approved plan: the snapshot's `git add` waits until the gateway
// has the request. The checkpoint's line still comes first, the tool call
// runs after the snapshot.
TEST_F(Shell, TheRequestLeavesWhileTheCheckpointIsMade) {
  // A reply that calls bash to overwrite a.txt, so the snapshot can be compared with the file
  // after the tool ran.
  const json edit = {{"tool_calls",
                      {{{"id", "c1"},
                        {"name", "bash"},
                        {"arguments", json({{"command", "printf 'task\\n' > a.txt"}}).dump()}}}}};
  struct Case {
    std::vector<std::string> args;
    std::string input;
    json replies;
    // How many requests the gateway must have recorded before the snapshot's git add may proceed:
    // 1 for a typed task, 2 for an approved plan, whose planning request comes first.
    int requests_before_add;
  };
  const std::vector<Case> cases = {
      {{"--yes"}, "改 a.txt\n", {edit, {{"text", "好了"}}}, 1},
      {{"--yes", "--plan", "改 a.txt"}, "y\n", {{{"text", "1. 改 a"}}, edit, {{"text", "好了"}}}, 2},
  };
  const fs::path bin = work_ / "bin", seen = work_ / "seen";
  // The real git is located before the wrapper is put on PATH, so the wrapper can exec it.
  const std::string real_git(kiv::utf8::trim(kiv::test::sh("command -v git")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // Each case starts from the committed content and with no marker file.
    kiv::test::write_file(repo_ / "a.txt", "原始内容\n");
    fs::remove(seen);
    start_gateway({{"replies", c.replies}});
    const std::string record = gateway_.record_path().string(), n = std::to_string(c.requests_before_add);
    fs::create_directories(bin);
    // Wrapper git: on add -A it polls the line count of the gateway's record file up to 3000 times
    // every 0.01 s, about 30 s, until it reaches n, writes yes to the marker if it did, then runs
    // the real git with the same arguments.
    kiv::test::write_file(bin / "git",
                          "#!/bin/sh\n"
                          "case \" $* \" in *\" add -A \"*)\n"
                          "  lines() { [ -f '" + record + "' ] && wc -l < '" + record + "' || echo 0; }\n"
                          "  i=0; while [ \"$(lines)\" -lt " + n + " ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done\n"
                          "  [ \"$(lines)\" -ge " + n + " ] && echo yes >> '" + seen.string() + "';;\n"
                          "esac\n"
                          "exec '" + real_git + "' \"$@\"\n");
    ::chmod((bin / "git").c_str(), 0755);
    extra_env_ = {{"PATH", bin.string() + ":" + std::getenv("PATH")}};
    Result r = kiv(c.args, c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    // The marker shows the request had arrived before the add ran.
    EXPECT_EQ(fs::exists(seen) ? kiv::test::read_file(seen) : "", "yes\n");
    // The checkpoint notice must come before the first tool gear on stderr.
    size_t made = r.err.find("\x1b[2m(已建检查点 "), tool = r.err.find("⚙");
    ASSERT_NE(made, std::string::npos) << r.err;
    EXPECT_LT(made, tool) << r.err;
    EXPECT_TRUE(contains(r.out, "好了")) << r.out;
    // The snapshot holds the file as it was before the tool call.
    std::vector<std::string> refs = lines_of(git("for-each-ref --format='%(refname)' refs/kiv/ckpt/"));
    ASSERT_EQ(refs.size(), 1u);
    EXPECT_EQ(git("show " + refs[0] + ":a.txt"), "原始内容\n");
    EXPECT_EQ(kiv::test::read_file(repo_ / "a.txt"), "task\n");
    // Deletes the ref so the next case again finds exactly one.
    git("update-ref -d " + refs[0]);
    extra_env_.clear();
  }
}

TEST_F(Shell, InitialPlanAnsweredNoOrUnreadable) {
  start_gateway({{"replies", {{{"text", "1. 改 a"}}, {{"text", "1. 再改"}}}}});
  // Answered n: the plan stays in the conversation and nothing runs.
  Result r = kiv({"--plan", "改"}, "n\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "› \x1b[2m(计划已保留在对话中,可继续讨论或 /plan 重新规划)\x1b[0m\n\n› ")) << r.out;
  EXPECT_TRUE(checkpoint_subjects().empty());
  EXPECT_TRUE(session_files().empty());

  // The plan question's answer is read from a directory; the read error ends the run with status 1
  // at that prompt.
  r = kiv_with_stdin_from(work_.path(), {"--plan", "改"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.ends_with("[N]留在对话继续讨论 › ")) << r.out;
  EXPECT_EQ(r.err, "Error: Is a directory (os error 21)\n");
}

TEST_F(Shell, InitialTaskAndTheStartNotices) {
  start_gateway({{"replies", {{{"text", "你好"}}}}});
  // A positional task runs at start; the shell then reads stdin, finds it ended, and exits after
  // one more prompt.
  Result r = kiv({"review"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "  模型 kiv-test-model · 权限 default · checkpoint 已开\n")) << r.out;
  EXPECT_TRUE(r.out.ends_with("你好\n› ")) << r.out;
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(session_files().size(), 1u);

  // Missing key, and the first run (which shows only its own notice).
  kiv::test::write_file(home_.path() / ".kiv" / "config.toml", "# 空\n");
  // --yes shows in the banner as the yolo mode.
  r = kiv({"--yes"}, "/quit\n");
  EXPECT_TRUE(contains(r.out, "  模型 kiv-test-model · 权限 yolo(危险命令仍拦截) · checkpoint 已开\n"));
  EXPECT_TRUE(contains(r.out, "\n⚠ 未配置 API Key:请设置 KIV_API_KEY 或写入 " +
                                  (home_.path() / ".kiv" / "config.toml").string() + "\n\n› "));
  // With no config file at all a template is written and only the first-run notice shows.
  fs::remove(home_.path() / ".kiv" / "config.toml");
  r = kiv({}, "/quit\n");
  EXPECT_TRUE(contains(r.out, "\n· 首次运行:已在 " + (home_.path() / ".kiv" / "config.toml").string() +
                                  " 生成配置模板;填入 api_key(或设环境变量 KIV_API_KEY)后即可使用。\n\n› "));
  EXPECT_FALSE(contains(r.out, "未配置 API Key"));
}

// The pages shared with the subcommands: the /mode label, /export, /memory,
// /mcp add and import, /permissions, /checkpoints, /diff.
TEST_F(Shell, SharedPagesModeExportMemoryAndMcpAdd) {
  start_gateway({{"replies", {{{"text", "记住了"}}, {{"text", "再答"}}}}});
  fs::path editor = work_ / "editor.sh";
  // An editor script that appends one memory line to the file it is given; set as VISUAL below.
  kiv::test::write_file(editor, "#!/bin/sh\nprintf -- '- 编辑器加的\\n' >> \"$1\"\n");
  fs::permissions(editor, fs::perms::owner_all);
  extra_env_ = {{"VISUAL", editor.string()}};
  kiv::test::write_file(work_ / "mcp.json",
                        R"({"mcpServers": {"imp": {"command": "node", "args": ["x.js"]}, "web": {"url": "http://x"}}})");
  // Mode switches (a short one and a wrongly cased one), pages with no checkpoints yet, an export
  // before any task, two memory changes before the task so its system prompt sees them, then MCP
  // adds and an import, each approved with y.
  Result r = kiv({}, "/mode y\n/mode Yolo\n/mode\n/permissions\n/checkpoints\n/diff\n/diff cp\n/export out.md\n"
                     "/memory add 用中文回答\n/memory edit\n问一下\n/memory show\n"
                     "/mcp add srv node a.js --env K=V\ny\n/mcp add bad node --env=\n/mcp import " +
                         (work_ / "mcp.json").string() + "\ny\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "\n› (权限模式已切换为 yolo —— 除危险命令与 deny 外全放行)\n"));
  EXPECT_TRUE(contains(r.out, "\n› 未知模式「Yolo」。可选:default · accept-edits · yolo\n"));
  EXPECT_TRUE(contains(r.out, "\n› 当前权限模式:yolo —— 除危险命令与 deny 外全放行\n切换:/mode default"));
  // The permission page shows the mode the shell switched to.
  EXPECT_TRUE(contains(r.out, "当前模式:yolo —— 除危险命令与 deny 外全放行\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "\n› (暂无检查点;每个任务开始前会自动创建)\n"));
  EXPECT_TRUE(contains(r.out, "\n› (暂无检查点;/diff 可直接对比 HEAD)\n"));
  EXPECT_TRUE(contains(r.out, "✓ 已导出会话到 " + (repo_ / "out.md").string() + "(0 轮 · 人类可读 Markdown)。"));
  EXPECT_TRUE(fs::exists(repo_ / "out.md"));
  EXPECT_TRUE(contains(r.out, "+ 已创建 KIV.md 并记下:用中文回答\n\x1b[2m(项目记忆已刷新,本会话下一条任务即生效)\x1b[0m\n"));
  std::string memory = kiv::test::read_file(repo_ / "KIV.md");
  EXPECT_TRUE(contains(memory, "用中文回答"));
  EXPECT_TRUE(contains(memory, "编辑器加的"));
  auto reqs = requests();
  ASSERT_GE(reqs.size(), 1u);
  std::string system = reqs[0]["json"]["messages"][0]["content"];
  EXPECT_TRUE(contains(system, "用中文回答"));
  EXPECT_TRUE(contains(system, "编辑器加的"));
  int memory_records = 0;
  for (const json& e : audit())
    if (e["kind"] == "memory" && e["target"] == "KIV.md") ++memory_records;
  // Two memory records: the add and the editor session.
  EXPECT_EQ(memory_records, 2);
  std::string config = kiv::test::read_file(home_.path() / ".kiv" / "config.toml");
  EXPECT_TRUE(contains(config, "[mcp.servers.srv]"));
  EXPECT_TRUE(contains(config, "[mcp.servers.imp]"));
  EXPECT_TRUE(contains(r.out, "导入完成:1/1 个 server 已写入(重启 kiv 后连接生效)。\n"));
  // The one task makes the single saved session.
  EXPECT_TRUE(session_files().size() == 1u);
}

// The shell in a real terminal: kiv runs in a detached tmux session and the
// test reads the screen back.
class TmuxShell : public Shell {
 protected:
  // Kills the private tmux server only if start_kiv created it, then runs the fixture's own
  // teardown.
  void TearDown() override {
    if (started_) kiv::test::run({"tmux", "-S", socket(), "kill-server"});
    Shell::TearDown();
  }

  // A socket in the work directory keeps the tests off any other tmux server.
  std::string socket() const { return (work_ / "tmux.sock").string(); }

  // With `then`, that shell text runs in the pane after kiv has ended.
  void start_kiv(const std::string& then = {}) {
    // Without then, exec lets the binary replace the pane's shell; with it, the shell stays to run
    // then. Each variable is single-quoted as one env argument.
    std::string script = "cd '" + repo_.string() + "' && " + (then.empty() ? "exec " : "") + "env";
    for (const auto& [k, v] : env()) script += " '" + k + "=" + v + "'";
    script += " '" + std::string(KIV_BINARY) + "'";
    if (!then.empty()) script += "; " + then;
    script += "\n";
    kiv::test::write_file(work_ / "run.sh", script);
    // -f /dev/null skips any tmux config; the detached pane is 120 columns by 60 rows.
    Result r = kiv::test::run({"tmux", "-S", socket(), "-f", "/dev/null", "new-session", "-d", "-x", "120", "-y",
                               "60", "sh " + (work_ / "run.sh").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    started_ = true;
  }

  // The screen with its colours (capture-pane -p -e).
  std::string screen() {
    // -J joins wrapped lines, so a long line can be searched as one.
    return kiv::test::run({"tmux", "-S", socket(), "capture-pane", "-p", "-e", "-J"}).out;
  }

  // Waits until the screen holds `text` (a generous cap for a loaded machine).
  std::string wait_for(const std::string& text) {
    // Polls every 100 ms up to 1200 times, about 120 s; on timeout it records a failure and
    // returns the last screen so the caller can go on.
    std::string last;
    for (int i = 0; i < 1200; ++i) {
      last = screen();
      if (contains(last, text)) return last;
      ::usleep(100 * 1000);
    }
    ADD_FAILURE() << "screen never showed: " << text << "\n" << last;
    return last;
  }

  void keys(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"tmux", "-S", socket(), "send-keys"};
    argv.insert(argv.end(), args.begin(), args.end());
    Result r = kiv::test::run(argv);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  void type_line(const std::string& line) {
    // -l sends the text literally, so key names inside it are not interpreted; Enter follows as a
    // separate key.
    keys({"-l", line});
    keys({"Enter"});
  }

  bool started_ = false;
};

TEST_F(TmuxShell, BannerPromptApprovalWithCtrlDAndEscapedOutput) {
  // The first reply asks to run a command that would create a file; the second is the answer after
  // the refusal.
  start_gateway({{"replies",
                  {{{"tool_calls", {{{"id", "c1"}, {"name", "bash"}, {"arguments", R"({"command":"echo 你好世界 > 输出.txt"})"}}}}},
                   {{"text", "好的"}}}}});
  start_kiv();
  std::string s = wait_for("› ");
  // The banner's coloured block characters.
  EXPECT_TRUE(contains(s, "\x1b[38;5;50m██")) << s;
  EXPECT_TRUE(contains(s, "砚码 v0.4.1 · 维洛终端 AI 编程 Agent · 让代码追上思路")) << s;

  type_line("写文件");
  s = wait_for("└ 允许执行? [y]是 [a]总是允许此类 [N]否 ›");
  EXPECT_TRUE(contains(s, "┌ 待批准:执行命令 echo 你好世界 > 输出.txt")) << s;
  // Ctrl-D answers No and ends the line; the shell reads on.
  keys({"C-d"});
  s = wait_for("好的");
  // The answer must not start on the prompt's line.
  EXPECT_FALSE(contains(s, "› 好的")) << s;
  // printf writes a colour sequence and an OSC title; both must appear escaped.
  type_line("!printf '\\033[31mX\\033]0;title\\007'");
  s = wait_for("X\\x1b]0;title\\x07");
  EXPECT_TRUE(contains(s, "\\x1b[31mX")) << s;
  type_line("/quit");
  // The refused command left no file.
  EXPECT_FALSE(fs::exists(repo_ / "输出.txt"));
  bool rejected = false;
  for (const json& e : audit())
    if (e["kind"] == "bash" && e["decision"] == "rejected" && e["target"] == "echo 你好世界 > 输出.txt") rejected = true;
  EXPECT_TRUE(rejected);
}

// A streamed answer's control characters are made visible on a terminal.
TEST_F(TmuxShell, ModelAnswerEscapeSequencesShowEscaped) {
  // The streamed text holds a colour sequence and a BEL-ended OSC title.
  start_gateway({{"replies", {{{"text", "答\x1b[31m红\x1b]0;t\x07完"}}}}});
  start_kiv();
  wait_for("› ");
  type_line("说");
  std::string s = wait_for("完");
  // Each control byte is shown as a backslash-x escape instead of reaching the terminal.
  EXPECT_TRUE(contains(s, "答\\x1b[31m红\\x1b]0;t\\x07完")) << s;
}

// Ctrl-D at the prompt ends kiv and its line: what follows starts a line.
TEST_F(TmuxShell, EndOfInputAtThePromptEndsTheLine) {
  // After the binary exits the pane prints a marker and then sleeps, so the screen stays to be
  // read.
  start_kiv("printf '[END]\\n'; exec sleep 600");
  wait_for("› ");
  keys({"C-d"});
  std::string s = wait_for("[END]");
  // The marker starts a line of its own, not the prompt's.
  EXPECT_TRUE(contains(s, "\n[END]")) << s;
  EXPECT_FALSE(contains(s, "› [END]")) << s;
}

// The checkpoint's line comes before the at-sign references' notes, and a notice
// after streamed text that left its line open starts on a line of its own.
TEST_F(TmuxShell, CheckpointBeforeReferencesAndNoticesOnTheirOwnLine) {
  // One reply streams text and calls read_file in the same message; the next one finishes.
  start_gateway({{"replies",
                  {{{"text", "先看入口。"},
                    {"tool_calls", {{{"id", "c1"}, {"name", "read_file"}, {"arguments", R"({"path":"a.txt"})"}}}}},
                   {{"text", "完成"}}}}});
  start_kiv();
  wait_for("› ");
  type_line("see @a.txt");
  std::string s = wait_for("完成");
  size_t checkpoint = s.find("已建检查点"), reference = s.find("(已引用 a.txt)");
  ASSERT_NE(checkpoint, std::string::npos) << s;
  ASSERT_NE(reference, std::string::npos) << s;
  EXPECT_LT(checkpoint, reference) << s;
  size_t streamed = s.find("先看入口。");
  ASSERT_NE(streamed, std::string::npos) << s;
  // The streamed line, up to its newline, must not hold the tool notice.
  std::string line = s.substr(streamed, s.find('\n', streamed) - streamed);
  EXPECT_FALSE(contains(line, "⚙")) << s;
  EXPECT_TRUE(contains(s, "⚙")) << s;
}

}  // namespace
