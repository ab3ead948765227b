// The built kiv binary: streams, exit statuses and the reviewed help pages.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_gateway.h"
#include "support/e2e_gateway.h"
#include "support/test_support.h"

// AddressSanitizer's shadow memory does not fit a memory limit. g++ names
// the sanitizer with a macro, clang with a feature.
#if defined(__SANITIZE_ADDRESS__)
#define KIV_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Under either compiler's AddressSanitizer the schema test below runs kiv without its memory
// limit.
#define KIV_TEST_ASAN 1
#endif
#endif

namespace {

namespace fs = std::filesystem;
using Result = kiv::test::Run;
using kiv::test::TempDir;
using kiv::test::contains;
using kiv::test::lines_of;

// Every call shares one static home directory, made on the first call. NO_COLOR keeps the output
// plain for exact comparison, and program lets a symlink to the binary stand in as the invoked
// name.
Result kiv_run(std::vector<std::string> args, const std::string& program = KIV_BINARY) {
  static TempDir home;
  args.insert(args.begin(), program);
  return kiv::test::run(args, {{"HOME", home.path().string()}, {"NO_COLOR", "1"}});
}

std::string golden(const std::string& name) {
  return kiv::test::golden(fs::path("cli") / "golden" / name);
}

// Usage errors exit with status 2 and write only to stderr.
TEST(KivBinary, VersionAndUsageErrors) {
  Result v = kiv_run({"-V"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "kiv 0.4.1\n");
  EXPECT_EQ(v.err, "");

  Result typo = kiv_run({"--jsn"});
  EXPECT_EQ(typo.status, 2);
  EXPECT_EQ(typo.out, "");
  EXPECT_EQ(typo.err,
            "error: unexpected argument '--jsn' found\n\n  tip: a similar argument exists: '--json'\n\n"
            "Usage: kiv [OPTIONS] [COMMAND]\n\nFor more information, try '--help'.\n");

  // The second argument is not valid UTF-8, so the parser refuses the whole command line.
  Result bad = kiv_run({"修复", "\xff\xfe"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_TRUE(bad.err.starts_with("error: invalid UTF-8 was detected in one or more arguments\n")) << bad.err;

  // A command group given no action prints its own help to stderr, still with status 2.
  Result bare = kiv_run({"checkpoint"});
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_TRUE(bare.err.starts_with("管理任务检查点(自动在每个任务前快照)\n\nUsage: kiv checkpoint")) << bare.err;

  // A shell name in the wrong case, no shell and an extra argument are all usage errors.
  for (auto args : std::vector<std::vector<std::string>>{{"completions", "Zsh"}, {"completions"}, {"completions", "zsh", "x"}}) {
    Result r = kiv_run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
  }
}

// help and --help must match the golden files byte for byte, and "help mcp add" must match "mcp
// add --help".
TEST(KivBinary, HelpPagesMatchTheReviewedText) {
  Result top = kiv_run({"--help"});
  EXPECT_EQ(top.status, 0);
  EXPECT_EQ(top.err, "");
  EXPECT_EQ(top.out, golden("help.txt"));
  EXPECT_EQ(kiv_run({"help"}).out, top.out);

  Result add = kiv_run({"help", "mcp", "add"});
  EXPECT_EQ(add.status, 0);
  EXPECT_EQ(add.out, golden("help-mcp-add.txt"));
  EXPECT_EQ(kiv_run({"mcp", "add", "--help"}).out, add.out);
}

TEST(KivBinary, ParserOutputIsStyledOnlyWhenAsked) {
  // The output is a pipe here: plain unless CLICOLOR_FORCE asks, and
  // NO_COLOR wins over it.
  TempDir home;
  // Starts from an environment with every colour variable empty, overlays extra and returns
  // stderr, where the typo is reported. The forced case keeps NO_COLOR empty, so an empty NO_COLOR
  // does not turn styling off.
  auto typo = [&](const std::vector<std::pair<std::string, std::string>>& extra) {
    std::map<std::string, std::string> env = {
        {"HOME", home.path().string()}, {"NO_COLOR", ""}, {"CLICOLOR", ""}, {"CLICOLOR_FORCE", ""}};
    for (const auto& [k, v] : extra) env[k] = v;
    return kiv::test::run({KIV_BINARY, "--jsn"}, {env.begin(), env.end()}).err;
  };
  EXPECT_TRUE(typo({{"TERM", "xterm"}}).starts_with("error: unexpected"));
  const std::string forced = typo({{"CLICOLOR_FORCE", "1"}});
  EXPECT_TRUE(forced.starts_with("\x1b[1m\x1b[31merror:\x1b[0m unexpected argument '--jsn' found\n")) << forced;
  EXPECT_NE(forced.find("\n\x1b[1m\x1b[4mUsage:\x1b[0m kiv [OPTIONS] [COMMAND]\n"), std::string::npos);
  // A set NO_COLOR wins over CLICOLOR_FORCE.
  EXPECT_TRUE(typo({{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}}).starts_with("error: unexpected"));
}

// Only the usage line takes the invoked name k. The version and the completion scripts still name
// kiv, so completions register for the command kiv.
TEST(KivBinary, LinkedUnderAnotherNameUsesItInUsageButNotElsewhere) {
  TempDir dir;
  fs::create_symlink(KIV_BINARY, dir / "k");
  const std::string k = (dir / "k").string();
  Result typo = kiv_run({"--jsn"}, k);
  EXPECT_EQ(typo.status, 2);
  EXPECT_NE(typo.err.find("\nUsage: k [OPTIONS] [COMMAND]\n"), std::string::npos) << typo.err;
  EXPECT_EQ(kiv_run({"-V"}, k).out, "kiv 0.4.1\n");
  Result bash = kiv_run({"completions", "bash"}, k);
  EXPECT_EQ(bash.status, 0);
  EXPECT_TRUE(bash.out.ends_with("complete -F _kiv -o bashdefault -o default kiv\n"));
  Result fish = kiv_run({"completions", "fish", "--model", "m"}, k);
  EXPECT_EQ(fish.status, 0);
  EXPECT_NE(fish.out.find("complete -c kiv "), std::string::npos);
}

// Headless runs against the scripted gateway program, with stdout on a
// pipe, a closed descriptor, a full device, a reader that left, or a
// terminal.
class HeadlessRun : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directory(project_); }
  // Stopping in TearDown keeps the gateway from outliving a test that fails early.
  void TearDown() override { stop_gateway(); }

  void start_gateway(const nlohmann::json& script) { gateway_.start(script); }
  void stop_gateway() { gateway_.stop(); }

  // KIV_API_BASE is read from gateway_.base_url on each call, so pointing base_url elsewhere
  // changes every later run.
  std::map<std::string, std::string> env() const {
    return {{"HOME", home_.path().string()}, {"KIV_API_BASE", gateway_.base_url}, {"KIV_MODEL", "m"},
            {"KIV_NO_UPDATE_CHECK", "1"}, {"NO_COLOR", "1"}};
  }

  // Runs with project_ as the working directory and input on stdin.
  Result kiv(std::vector<std::string> args, std::string_view input = {}) {
    args.insert(args.begin(), KIV_BINARY);
    std::map<std::string, std::string> e = env();
    return kiv::test::run(args, {e.begin(), e.end()}, project_, input);
  }

  using Out = kiv::test::StdoutKind;

  // Stdout is arranged as how says, and stderr is kept in work_/stderr.txt for the result.
  Result kiv_with_stdout(Out how, std::vector<std::string> args) {
    args.insert(args.begin(), KIV_BINARY);
    std::map<std::string, std::string> e = env();
    return kiv::test::run_with_stdout(how, args, {e.begin(), e.end()}, project_, work_ / "stderr.txt");
  }

  // Counts entries in ~/.kiv/sessions under the test home; a missing directory counts as zero.
  size_t session_count() const {
    fs::path dir = home_.path() / ".kiv" / "sessions";
    if (!fs::exists(dir)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }

  TempDir work_;
  kiv::test::TempDir home_;
  // Declared after work_ because members initialize in declaration order, and this path, like
  // gateway_'s directory, is built from work_.
  fs::path project_ = work_ / "project";
  kiv::test::ScriptedGateway gateway_{KIV_TEST_GATEWAY, work_.path(), 120};
};

// How many of a JSON run's events end it ("result" or "error").
size_t final_events(const std::vector<std::string>& lines) {
  // Each line must parse as JSON; the comparison adds 1 for a result or error line and 0
  // otherwise.
  size_t n = 0;
  for (const std::string& line : lines) {
    std::string type = nlohmann::json::parse(line).value("type", "");
    n += type == "result" || type == "error";
  }
  return n;
}

// Each way a model request can fail is checked in a text run and in a JSON run.
TEST_F(HeadlessRun, AFailedModelRequestEndsTheRunAsAFailure) {
  struct Case {
    const char* name;
    nlohmann::json reply;  // null: nothing listens at the gateway's address
    const char* told;
  };
  const std::vector<Case> cases = {
      {"refused key", {{"status", 401}, {"body", R"({"error":"bad key"})"}}, "401"},
      {"server fault", {{"status", 500}, {"body", R"({"error":"boom"})"}}, "500"},
      {"no connection", nullptr, "请求网关失败"},
      {"cut stream", {{"text", std::string(4000, 'x')}, {"cut_at", 300}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stopping the gateway and aiming base_url at another loopback port makes the connection
    // itself fail.
    if (c.reply.is_null()) {
      stop_gateway();
      gateway_.base_url = "http://127.0.0.1:1/v1";
    } else {
      // Two replies, one for each of the two runs below.
      start_gateway({{"replies", {c.reply, c.reply}}});
    }
    Result text = kiv({"-p", "任务"});
    EXPECT_EQ(text.status, 1) << text.err;
    EXPECT_TRUE(contains(text.err, "✗ ")) << text.err;
    EXPECT_TRUE(contains(text.err, c.told)) << text.err;

    Result events = kiv({"-p", "--json", "任务"});
    EXPECT_EQ(events.status, 1) << events.err;
    // One final event: the "error", and no "result" before or after it.
    std::vector<std::string> lines = lines_of(events.out);
    // At least one event comes before the closing error line.
    ASSERT_GE(lines.size(), 2u) << events.out;
    EXPECT_EQ(final_events(lines), 1u) << events.out;
    nlohmann::json error = nlohmann::json::parse(lines.back());
    EXPECT_EQ(error["type"], "error");
    EXPECT_TRUE(contains(error["message"].get<std::string>(), c.told)) << error;
  }

  // A request that fails on the way and a good answer after it: completed.
  start_gateway({{"replies",
                  {{{"tool_calls", {{{"id", "c1"}, {"name", "task"}, {"arguments", R"({"description":"查","prompt":"查"})"}}}}},
                   {{"status", 500}, {"body", "sub-agent gateway fault"}},
                   {{"text", "完成"}}}}});
  // The sub-agent's request gets the 500, yet the main run still ends completed with the third
  // reply's text.
  Result recovered = kiv({"-p", "--json", "任务"});
  EXPECT_EQ(recovered.status, 0) << recovered.err;
  EXPECT_EQ(lines_of(recovered.out).back(), R"({"status":"completed","text":"完成","type":"result"})");

  // The structured result's request fails: its "error" event is the one
  // final event, status 1 as in a text run.
  start_gateway({{"replies", {{{"text", "答案"}}, {{"status", 400}, {"body", "no response_format"}}}}});
  // The first reply answers, and the next request, made for the structured result, gets the 400.
  Result structured = kiv({"-p", "--json", "--output-schema", "{}", "任务"});
  EXPECT_EQ(structured.status, 1) << structured.err;
  std::vector<std::string> ended = lines_of(structured.out);
  ASSERT_GE(ended.size(), 2u) << structured.out;
  EXPECT_EQ(final_events(ended), 1u) << structured.out;
  nlohmann::json error = nlohmann::json::parse(ended.back());
  EXPECT_EQ(error["type"], "error");
  EXPECT_TRUE(contains(error["message"].get<std::string>(), "约束采样失败")) << error;
}

TEST_F(HeadlessRun, AnAnswerThatCannotBeWrittenEndsWithStatusOneAndOneLine) {
  const nlohmann::json answer = {{"text", "答案"}};
  // Five identical replies, one per case below.
  start_gateway({{"replies", {answer, answer, answer, answer, answer}}});
  struct Case {
    const char* name;
    Out how;
    bool json;
    bool quiet_allowed;
  };
  for (const Case& c : {Case{"closed", Out::closed, false, false}, Case{"full", Out::full_device, false, false},
                        Case{"full json", Out::full_device, true, false},
                        Case{"reader gone", Out::reader_gone, false, true},
                        Case{"reader gone json", Out::reader_gone, true, true}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-p", "任务"};
    if (c.json) args.insert(args.begin(), "--json");
    Result r = kiv_with_stdout(c.how, args);
    EXPECT_EQ(r.status, 1) << r.err;
    std::vector<std::string> lines = lines_of(r.err);
    // A reader that has gone may leave stderr empty, but if kiv says anything it must be exactly
    // this one line.
    if (!c.quiet_allowed || !lines.empty()) {
      ASSERT_EQ(lines.size(), 1u) << r.err;
      EXPECT_TRUE(contains(lines[0], "✗ 无法写出到标准输出")) << r.err;
    }
    // The run ended there: no session claims a delivered answer.
    EXPECT_EQ(session_count(), 0u);
  }
}

// A configuration file that counts as empty has dropped its deny rules with
// everything else: said at start, on the permissions page (its rules shown
// as none) and, for the global file, by kiv config and kiv doctor.
TEST_F(HeadlessRun, AConfigurationFileThatCountsAsEmptyIsWarnedAbout) {
  struct Case {
    const char* name;
    bool global;
    std::string text;
    const char* reason;
  };
  // Each case adds to this deny rule something that makes the whole file count as empty, so the
  // rule must vanish with it.
  const std::string rules = "[permissions]\ndeny = [\"bash(rm *)\"]\n";
  const std::vector<Case> cases = {
      {"project: a table twice", false, rules + "[permissions]\n", "不是可读取的配置(第 3 行"},
      {"project: over the cap", false, rules + "# " + std::string(size_t{1} << 20, 'x') + "\n", "文件过大"},
      {"project: a table header no key starts", false, rules + "[)\n", "不是可读取的配置(第 3 行"},
      {"global: a table twice", true, rules + "[permissions]\n", "不是可读取的配置(第 3 行"},
      {"global: the template's example server uncommented", true,
       rules + "[mcp.servers.示例]\ncommand = \"npx\"\n", "不是可读取的配置(第 3 行"},
      {"global: a server without command", true, rules + "[mcp.servers.a]\nargs = []\n", "缺少 command"},
  };
  const fs::path global = home_.path() / ".kiv" / "config.toml", project = project_ / "kiv.toml";
  fs::create_directories(global.parent_path());
  nlohmann::json replies = nlohmann::json::array();
  // One reply per case, since only the -p run below asks the gateway.
  for (size_t i = 0; i < cases.size(); ++i) replies.push_back({{"text", "好"}});
  start_gateway({{"replies", replies}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kiv::test::write_file(c.global ? global : project, c.text);
    // The other file is blanked so that only the case's file can be warned about.
    kiv::test::write_file(c.global ? project : global, "");
    const std::string warning = c.global ? "\x1b[33m⚠ 全局配置 " + global.string() + " 已按空文件处理:"
                                         : "\x1b[33m⚠ 项目配置 " + project.string() + " 已按空文件处理:";

    Result page = kiv({"permissions"});
    EXPECT_EQ(page.status, 0);
    size_t at = page.out.find(warning);
    ASSERT_NE(at, std::string::npos) << page.out;
    // The reason must appear on the warning's own line, up to the next newline.
    EXPECT_TRUE(contains(page.out.substr(at, page.out.find('\n', at) - at), c.reason)) << page.out;
    EXPECT_FALSE(contains(page.out, "bash(rm *)")) << page.out;

    Result run = kiv({"-p", "任务"});
    EXPECT_EQ(run.status, 0) << run.err;
    // The warning is the run's only stderr line.
    EXPECT_EQ(lines_of(run.err).size(), 1u) << run.err;
    EXPECT_TRUE(run.err.starts_with(warning)) << run.err;
    EXPECT_TRUE(contains(run.err, c.reason)) << run.err;

    // The shell says it at start and on its permissions page.
    Result shell = kiv({}, "/permissions\n/quit\n");
    // The shell reads the permissions page and then quit from stdin; it must open with the warning
    // and repeat it on that page.
    EXPECT_TRUE(shell.err.starts_with(warning)) << shell.err;
    EXPECT_TRUE(contains(shell.out, warning)) << shell.out;

    if (c.global) {
      EXPECT_TRUE(contains(kiv({"config"}).out, warning));
      Result doctor = kiv({"doctor"});
      // kiv doctor marks the global file as failed and gives the reason on an indented line.
      EXPECT_TRUE(contains(doctor.out, "✗\x1b[0m 配置文件:" + global.string() + "\n    已按空文件处理:"))
          << doctor.out;
    }
  }

  // Files that read: no warning anywhere.
  kiv::test::write_file(project, rules);
  kiv::test::write_file(global, rules);
  EXPECT_FALSE(contains(kiv({"permissions"}).out, "⚠"));
  EXPECT_FALSE(contains(kiv({"config"}).out, "⚠"));
  // With both files gone there is nothing to warn about either.
  fs::remove(project);
  fs::remove(global);
  EXPECT_FALSE(contains(kiv({"permissions"}).out, "⚠"));
}

TEST_F(HeadlessRun, AnyFailureOfTheSchemaStepEndsAsAnErrorEvent) {
  // An endless schema file is refused at the cap. The memory limit keeps a
  // reader without one from taking all the machine's memory.
  start_gateway({{"replies", {{{"text", "答案"}}}}});
  std::map<std::string, std::string> e = env();
  std::vector<std::string> argv = {KIV_BINARY, "-p", "--json", "--output-schema", "@/dev/zero", "任务"};
#if !defined(KIV_TEST_ASAN)
  // The shell sets the memory limit and then execs kiv; $0 and $@ are the arguments after the -c
  // script, the binary first.
  argv.insert(argv.begin(), {"/bin/sh", "-c", "ulimit -v 600000; exec \"$0\" \"$@\""});
#endif
  Result r = kiv::test::run(argv, {e.begin(), e.end()}, project_);
  EXPECT_EQ(r.status, 1) << r.err;
  std::vector<std::string> lines = lines_of(r.out);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(final_events(lines), 1u) << r.out;
  nlohmann::json event = nlohmann::json::parse(lines.back());
  EXPECT_EQ(event["type"], "error") << r.out;
  // The reader stops at the 4 MiB cap instead of reading /dev/zero forever.
  EXPECT_EQ(event["message"], "读取 schema 文件失败:/dev/zero: 文件过大(超过 4 MiB)");
  // The failure is reported only as the JSON error event.
  EXPECT_EQ(r.err, "");
}

TEST_F(HeadlessRun, CrLfIsALineEndOnATerminalAndBytesStayExactOnAPipe) {
  // "\r\n" whole, split over two fragments, a lone "\r" inside and at the
  // end of a fragment.
  kiv::test::SseBuilder sse;
  // Trace: "三\r" and "\n四" meet as one \r\n across two fragments, while "五\r六", and "七\r" followed
  // by "八", leave bare \r bytes.
  sse.text("一\r\n二").text("三\r").text("\n四").text("五\r六").text("七\r").text("八").finish().done();
  start_gateway({{"replies", {{{"sse", sse.str()}}, {{"sse", sse.str()}}}}});
  Result shown = kiv_with_stdout(Out::terminal, {"-p", "任务"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  // On a terminal each \r\n survives and each bare \r shows as the text \x0d; a newline ends the
  // answer.
  EXPECT_EQ(shown.out, "一\r\n二三\r\n四五\\x0d六七\\x0d八\n");

  Result piped = kiv({"-p", "任务"});
  EXPECT_EQ(piped.status, 0) << piped.err;
  // On a pipe the bytes are kept exactly, bare \r included, with the same closing newline.
  EXPECT_EQ(piped.out, "一\r\n二三\r\n四五\r六七\r八\n");
}

TEST_F(HeadlessRun, ARefusedCommandIsQuotedAsTheAuditRecordKeepsIt) {
  // A dangerous command is asked about, so refused in a headless run.
  const std::string command = "rm -f " + std::string(1500000, 'a');
  // The command is over 1.5 million bytes, far past both the 2000-byte stderr bound and the 300
  // bytes the audit record keeps.
  start_gateway({{"replies",
                  {{{"tool_calls", {{{"id", "c1"}, {"name", "bash"}, {"arguments", nlohmann::json({{"command", command}}).dump()}}}}},
                   {{"text", "未执行"}}}}});
  Result r = kiv({"-p", "任务"});
  // A refused command is not a failure, so the run still ends with status 0.
  EXPECT_EQ(r.status, 0) << r.err.substr(0, 500);
  ASSERT_LT(r.err.size(), 2000u) << r.err.substr(0, 500);
  std::string audit = kiv::test::read_file(home_.path() / ".kiv" / "audit.jsonl");
  nlohmann::json record = nlohmann::json::parse(lines_of(audit).at(0));
  std::string kept = record["target"];
  EXPECT_EQ(kept.size(), 300u);
  // The label's "执行命令 " and then as much of the command as a record keeps.
  size_t at = r.err.find("(无头模式:「");
  ASSERT_NE(at, std::string::npos) << r.err.substr(0, 500);
  std::string quoted = r.err.substr(at + std::string("(无头模式:「").size());
  quoted = quoted.substr(0, quoted.find("」"));
  // The quoted text is as long as the kept target, label included; from "rm -f" on, it must be the
  // start of what the record keeps.
  EXPECT_EQ(quoted.size(), 300u);
  EXPECT_TRUE(kept.starts_with(quoted.substr(quoted.find("rm -f")))) << quoted;
}

}  // namespace
