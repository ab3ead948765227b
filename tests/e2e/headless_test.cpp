// End to end: the built kiv binary with a temporary HOME, a temporary git
// repository as its project and the scripted gateway as a separate process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "base/utf8.h"
#include "sandbox/sandbox.h"
#include "support/test_gateway.h"
#include "support/e2e_gateway.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Result = kiv::test::Run;
using kiv::test::contains;
using kiv::test::lines_of;

const std::string kModel = "kiv-test-model";

std::string fake_mcp_server() {
  return (fs::path(KIV_SOURCE_DIR) / "tests" / "mcp" / "fixtures" / "fake_mcp_server.py").string();
}

// The text without kiv's own styles (dim, yellow, reset): what is left may
// hold no escape or bell byte of its own.
std::string without_own_styles(std::string text) {
  for (std::string_view style : {"\x1b[2m", "\x1b[33m", "\x1b[0m"}) {
    for (size_t at; (at = text.find(style)) != std::string::npos;) text.erase(at, style.size());
  }
  return text;
}

bool holds_control_sequence(const std::string& text) {
  std::string rest = without_own_styles(text);
  return rest.find('\x1b') != std::string::npos || rest.find('\x07') != std::string::npos ||
         rest.find('\r') != std::string::npos || rest.find("\u009b") != std::string::npos;
}

// A clipboard write (OSC 52), a cursor movement and screen clearing, as a
// hostile model, gateway or repository would send them.
const std::string kHostile = "\x1b]52;c;aGk=\x07\x1b[1A\x1b[2J";
const std::string kHostileShown = "\\x1b]52;c;aGk=\\x07\\x1b[1A\\x1b[2J";

class Headless : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(repo_);
    kiv::test::write_file(repo_ / "a.txt", "原始内容\n");
    git("init -q && git add -A && git commit -qm init");
  }

  void TearDown() override { stop_gateway(); }

  std::string git(const std::string& args) {
    return kiv::test::sh("git " + args, repo_);
  }

  // Starts the gateway program with these replies (and rules).
  void start_gateway(const json& script) { gateway_.start(script); }
  void stop_gateway() { gateway_.stop(); }

  // The recorded request bodies, parsed.
  std::vector<json> requests() const { return gateway_.requests(); }

  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"HOME", home_.path().string()},
            {"KIV_API_BASE", gateway_.base_url},
            {"KIV_MODEL", kModel},
            {"KIV_NO_UPDATE_CHECK", "1"},
            {"GIT_AUTHOR_NAME", "Kiv Test"},
            {"GIT_AUTHOR_EMAIL", "kiv@test.invalid"},
            {"GIT_COMMITTER_NAME", "Kiv Test"},
            {"GIT_COMMITTER_EMAIL", "kiv@test.invalid"}};
  }

  Result kiv(std::vector<std::string> args, std::string_view input = {}) {
    args.insert(args.begin(), KIV_BINARY);
    return kiv::test::run(args, env(), repo_, input);
  }

  // Runs kiv with its stdout on a pseudo-terminal (output processing off,
  // so the bytes read are the bytes written) and its stderr in a file;
  // `out` is what the terminal received.
  Result kiv_on_terminal(std::vector<std::string> args) {
    args.insert(args.begin(), KIV_BINARY);
    return kiv::test::run_with_stdout(kiv::test::StdoutKind::terminal, args, env(), repo_,
                                      work_ / "terminal-stderr.txt");
  }

  std::vector<fs::path> session_files() const {
    std::vector<fs::path> out;
    fs::path dir = home_.path() / ".kiv" / "sessions";
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
    return out;
  }

  std::vector<json> audit() const {
    std::vector<json> out;
    fs::path path = home_.path() / ".kiv" / "audit.jsonl";
    if (!fs::exists(path)) return out;
    for (const std::string& line : lines_of(kiv::test::read_file(path))) out.push_back(json::parse(line));
    return out;
  }

  kiv::test::TempDir home_;
  kiv::test::TempDir work_;
  fs::path repo_ = work_ / "proj";
  kiv::test::ScriptedGateway gateway_{KIV_TEST_GATEWAY, work_.path(), 120, "http://127.0.0.1:9/v1"};
};

TEST_F(Headless, PlainTextRunAnswersOnStdoutWithCheckpointSessionAndOneRequest) {
  kiv::test::write_file(home_.path() / ".kiv" / "config.toml", "api_key = \"sk-test-123\"\n");
  start_gateway({{"replies", {{{"text", "你好,世界"}}}}});
  Result r = kiv({"-p", "说", "你好"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "你好,世界\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex("\x1b\\[2m\\(已建检查点 ([0-9]+-[0-9]+);出错可 `kiv checkpoint "
                                                     "rollback \\1` 回滚\\)\x1b\\[0m\n")))
      << r.err;
  EXPECT_EQ(git("for-each-ref --format='%(refname)' refs/kiv/ckpt/"), "refs/kiv/ckpt/" + m[1].str() + "\n");
  EXPECT_EQ(git("log -1 --format=%s refs/kiv/ckpt/" + m[1].str()), "kiv checkpoint: 说 你好\n");

  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["target"], "/v1/chat/completions");
  bool bearer = false;
  for (const auto& h : reqs[0]["headers"])
    if (h[0].get<std::string>() == "Authorization" || h[0].get<std::string>() == "authorization")
      bearer = h[1] == "Bearer sk-test-123";
  EXPECT_TRUE(bearer);
  const json& body = reqs[0]["json"];
  EXPECT_EQ(body["model"], kModel);
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][1], json({{"content", "说 你好"}, {"role", "user"}}));

  auto sessions = session_files();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(kiv::test::file_mode(sessions[0]), 0600u);
  json session = json::parse(kiv::test::read_file(sessions[0]));
  EXPECT_EQ(session["cwd"], repo_.string());
  EXPECT_EQ(session["model"], kModel);
  EXPECT_EQ(session["title"], "说 你好");
  ASSERT_EQ(session["history"].size(), 3u);
  EXPECT_EQ(session["history"][2]["content"], "你好,世界");
}

TEST_F(Headless, BashCallRunsWithoutTheGatewayKeyAndItsResultGoesBack) {
  start_gateway({{"replies",
                  {{{"tool_calls",
                     {{{"id", "call_1"}, {"name", "bash"},
                       {"arguments", json({{"command", "echo 写入 > b.txt; echo \"key=[$KIV_API_KEY]\""}}).dump()}}}}},
                   {{"text", "完成"}}}}});
  // The key reaches kiv through its environment only.
  std::string command = "KIV_API_KEY=sk-env-key exec " + std::string(KIV_BINARY) + " -p --yes 写个文件";
  Result r = kiv::test::run({"sh", "-c", command}, env(), repo_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "完成\n");
  EXPECT_TRUE(contains(r.err, "\x1b[2m⚙ ")) << r.err;
  EXPECT_EQ(kiv::test::read_file(repo_ / "b.txt"), "写入\n");

  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  const json& msgs = reqs[1]["json"]["messages"];
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[2]["role"], "assistant");
  EXPECT_EQ(msgs[2]["tool_calls"][0]["id"], "call_1");
  EXPECT_EQ(msgs[3]["role"], "tool");
  EXPECT_EQ(msgs[3]["tool_call_id"], "call_1");
  std::string result = msgs[3]["content"];
  EXPECT_TRUE(contains(result, "key=[]")) << result;
  EXPECT_FALSE(contains(result, "sk-env-key")) << result;
  bool bearer = false;
  for (const auto& h : reqs[0]["headers"])
    if (h[1] == "Bearer sk-env-key") bearer = true;
  EXPECT_TRUE(bearer);

  auto entries = audit();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["kind"], "bash");
  EXPECT_EQ(entries[0]["decision"], "allow");
  EXPECT_EQ(entries[0]["exit"], 0);
  EXPECT_EQ(entries[0]["cwd"], repo_.string());
}

// Started in a folder of a repository, git reads run unasked and see the
// whole work tree, as they do uncontained.
TEST_F(Headless, GitInAFolderOfTheRepositorySeesTheWholeWorkTree) {
  fs::path sub = repo_ / "sub";
  kiv::test::write_file(sub / "kept.txt", "1\n");
  git("add -A && git commit -qm sub");
  kiv::test::write_file(repo_ / "a.txt", "改过\n");
  kiv::test::write_file(sub / "new.txt", "新\n");
  kiv::test::write_file(repo_ / "top.txt", "新\n");
  const std::string command = "git status --short";
  const std::string expected = kiv::test::sh(command, sub);
  ASSERT_EQ(expected, " M ../a.txt\n?? new.txt\n?? ../top.txt\n");
  start_gateway({{"replies",
                  {{{"tool_calls",
                     {{{"id", "call_1"}, {"name", "bash"}, {"arguments", json({{"command", command}}).dump()}}}}},
                   {{"text", "完成"}}}}});
  Result r = kiv::test::run({KIV_BINARY, "-p", "看看改动"}, env(), sub);
  EXPECT_EQ(r.status, 0) << r.err;
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  const json& msgs = reqs[1]["json"]["messages"];
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[3]["content"], expected);
  auto entries = audit();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["decision"], "allow");
  EXPECT_EQ(entries[0]["exit"], 0);
}

// The model's commands get /dev/null as stdin: they cannot read what was
// piped (or typed) to kiv.
TEST_F(Headless, TheModelsCommandsDoNotReadKivsInput) {
  start_gateway({{"replies",
                  {{{"tool_calls",
                     {{{"id", "call_1"}, {"name", "bash"},
                       {"arguments", json({{"command", "read x; echo \"got:[$x]\""}}).dump()}}}}},
                   {{"text", "完成"}}}}});
  Result r = kiv({"-p", "--yes", "读一行"}, "秘密的下一行\n");
  EXPECT_EQ(r.status, 0) << r.err;
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  std::string result = reqs[1]["json"]["messages"][3]["content"];
  EXPECT_TRUE(contains(result, "got:[]")) << result;
  EXPECT_FALSE(contains(result, "秘密")) << result;
}

// Ctrl-C while an allowed command runs (the model's, or the user's own
// "!" command): the command, in a process group of its own, gets the
// signal from kiv, its record is written, then kiv ends by the signal as
// before.
TEST_F(Headless, CtrlCWhileACommandRunsIsRecordedThenEndsKiv) {
  const std::string command = "echo $$ > started; sleep 120";
  start_gateway({{"replies",
                  {{{"tool_calls",
                     {{{"id", "call_1"}, {"name", "bash"}, {"arguments", json({{"command", command}}).dump()}}}}},
                   {{"text", "完成"}}}}});
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
  };
  const std::vector<Case> cases = {
      {"model's command", {"-p", "--yes", "等一会"}, ""},
      {"user's command", {"--yes"}, "!" + command + "\n"},
  };
  // A test run started in the background inherits Ctrl-C ignored; the
  // programs here must meet it as a terminal's foreground job does.
  kiv::test::SignalGuard ctrl_c(SIGINT, SIG_DFL);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(home_.path() / ".kiv" / "audit.jsonl");
    fs::remove(repo_ / "started");
    // In a process group of its own, as a terminal's foreground job.
    kiv::SpawnOptions o;
    o.argv = {"setsid", KIV_BINARY};
    o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
    o.cwd = repo_.string();
    o.set_env = env();
    o.in = kiv::Stdio::pipe;
    o.out = kiv::Stdio::null;
    o.err = kiv::Stdio::null;
    kiv::Child child = kiv::Child::spawn(o);
    if (!c.input.empty()) {
      ASSERT_EQ(::write(child.stdin_fd(), c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    }
    child.close_stdin();
    // Interrupted only once `sleep` runs: a Ctrl-C that meets the shell
    // between its two commands may leave the sleep to run its course. The
    // shell leads the command's group.
    pid_t line = 0;
    ASSERT_TRUE(kiv::test::wait_until([&] {
      std::ifstream(repo_ / "started") >> line;
      return line > 0 && kiv::test::group_runs(line, "sleep");
    }));
    EXPECT_NE(line, child.pid());
    ASSERT_EQ(::kill(-child.pid(), SIGINT), 0);
    kiv::ExitStatus st = child.wait();
    EXPECT_FALSE(st.exited);
    EXPECT_EQ(st.signal, SIGINT);
    EXPECT_TRUE(kiv::test::wait_until([&] { return kiv::test::live_group_members(line) == 0; }));
    auto entries = audit();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["kind"], "bash");
    EXPECT_EQ(entries[0]["target"], command);
    EXPECT_EQ(entries[0]["decision"], "allow");
    EXPECT_TRUE(entries[0]["exit"].is_null()) << entries[0].dump();
  }
}

TEST_F(Headless, CommandNeedingApprovalIsRefusedVisiblyAndAudited) {
  start_gateway({{"replies",
                  {{{"tool_calls",
                     {{{"id", "call_1"}, {"name", "bash"}, {"arguments", json({{"command", "rm a.txt # \r\x1b[2K ok"}}).dump()}}}}},
                   {{"text", "未能删除"}}}}});
  Result r = kiv({"-p", "删掉 a.txt"}, "y\ny\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "未能删除\n");
  EXPECT_TRUE(contains(r.err, "(无头模式:「执行命令 rm a.txt # \\x0d\\x1b[2K ok」需批准,自动拒绝)\n")) << r.err;
  EXPECT_FALSE(contains(r.err, "\r"));
  EXPECT_EQ(kiv::test::read_file(repo_ / "a.txt"), "原始内容\n");

  auto entries = audit();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["decision"], "rejected");
  EXPECT_EQ(entries[0]["target"], "rm a.txt # \r\x1b[2K ok");
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1]["json"]["messages"][3]["role"], "tool");
}

TEST_F(Headless, JsonEventStreamMatchesTheGoldenFile) {
  start_gateway({{"replies",
                  {{{"text", "先看看"}, {"tool_calls", {{{"id", "c1"}, {"name", "read_file"}, {"arguments", R"({"path":"a.txt"})"}}}}},
                   {{"tool_calls", {{{"id", "c2"}, {"name", "bash"}, {"arguments", R"({"command":"rm a.txt"})"}}}}},
                   {{"text", "完成。\n\"a.txt\" 保留"}}}}});
  Result r = kiv({"-p", "--json", "检查 a.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string out = std::regex_replace(r.out, std::regex(R"("id":"[0-9]+-[0-9]+")"), R"("id":"<checkpoint>")");
  EXPECT_EQ(out, kiv::test::golden("e2e/golden/json_events.jsonl"));
  EXPECT_EQ(session_files().size(), 1u);
}

// Reads one line from a descriptor; records when it arrived.
struct LineReader {
  int fd;
  std::string buf;
  std::optional<std::string> next() {
    for (;;) {
      size_t nl = buf.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return line;
      }
      char chunk[4096];
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf.append(chunk, static_cast<size_t>(n));
    }
  }
};

TEST_F(Headless, EachEventLineLeavesBeforeTheNextExists) {
  kiv::test::SseBuilder first;
  first.text("甲");
  kiv::test::SseBuilder rest;
  rest.text("乙").finish().usage(10).done();
  // The pause between the two parts is far longer than the gap asked for
  // below, so that a reader held up on a loaded machine still sees it.
  start_gateway({{"replies",
                  {{{"sse", first.str() + rest.str()}, {"split_at", {first.str().size()}}, {"write_delay_ms", 6000}}}}});
  kiv::SpawnOptions o;
  o.argv = {KIV_BINARY, "-p", "--json", "慢慢说"};
  // Outside a repository: no checkpoint holds the first text back.
  const fs::path plain = work_ / "plain";
  fs::create_directories(plain);
  o.cwd = plain.string();
  o.set_env = env();
  o.in = kiv::Stdio::null;
  o.err = kiv::Stdio::null;
  kiv::Child child = kiv::Child::spawn(o);
  LineReader reader{child.stdout_fd(), {}};
  using clock = std::chrono::steady_clock;
  std::optional<clock::time_point> first_text;
  std::vector<std::string> types;
  while (auto line = reader.next()) {
    json ev = json::parse(*line);
    types.push_back(ev["type"]);
    if (ev["type"] == "text" && ev["text"] == "甲") first_text = clock::now();
    if (ev["type"] == "text" && ev["text"] == "乙") {
      ASSERT_TRUE(first_text);
      EXPECT_GE(clock::now() - *first_text, std::chrono::milliseconds(1500));
    }
  }
  EXPECT_TRUE(child.wait().success());
  EXPECT_EQ(types, (std::vector<std::string>{"start", "text", "text", "result"}));
}

// The model's calls that cannot write the work tree (the built-in readers,
// a line the kernel holds to reading) run while the task's checkpoint is
// made: the snapshot's `git add` waits here until the gateway has the
// request that answers them. A write waits for the snapshot, which holds
// the file as it was; the checkpoint's event comes first all the same.
TEST_F(Headless, CallsThatCannotWriteRunWhileTheCheckpointIsMade) {
  auto call = [](const std::string& id, const std::string& name, const json& arguments) {
    return json{{"id", id}, {"name", name}, {"arguments", arguments.dump()}};
  };
  json reads = json::array({call("c1", "read_file", {{"path", "a.txt"}}), call("c2", "list_dir", {{"path", "."}}),
                            call("c3", "grep", {{"pattern", "原始"}})});
  if (kiv::sandbox::in_force()) reads.push_back(call("c4", "bash", {{"command", "ls"}}));
  const json replies = {{{"tool_calls", reads}},
                        {{"tool_calls", {call("c5", "write", {{"path", "a.txt"}, {"content", "新内容\n"}})}}},
                        {{"text", "好了"}}};
  start_gateway({{"replies", replies}});
  const fs::path bin = work_ / "bin", seen = work_ / "seen";
  const std::string real_git(kiv::utf8::trim(kiv::test::sh("command -v git")));
  const std::string record = gateway_.record_path().string();
  fs::create_directories(bin);
  kiv::test::write_file(bin / "git",
                        "#!/bin/sh\n"
                        "case \" $* \" in *\" add -A \"*)\n"
                        "  lines() { [ -f '" + record + "' ] && wc -l < '" + record + "' || echo 0; }\n"
                        "  i=0; while [ \"$(lines)\" -lt 2 ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done\n"
                        "  [ \"$(lines)\" -ge 2 ] && echo yes >> '" + seen.string() + "'\n"
                        "  sleep 0.5;;  # time for a write that did not wait to land\n"
                        "esac\n"
                        "exec '" + real_git + "' \"$@\"\n");
  ::chmod((bin / "git").c_str(), 0755);
  auto with_path = env();
  with_path.emplace_back("PATH", bin.string() + ":" + std::getenv("PATH"));
  Result r = kiv::test::run({KIV_BINARY, "-p", "--json", "--yes", "读了再改"}, with_path, repo_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fs::exists(seen) ? kiv::test::read_file(seen) : "", "yes\n");
  std::vector<std::string> events;
  for (const std::string& line : lines_of(r.out)) {
    json ev = json::parse(line);
    if (ev["type"] == "info") continue;  // each call's notice, after its record
    events.push_back(ev["type"].get<std::string>() + (ev.contains("name") ? " " + ev["name"].get<std::string>() : ""));
  }
  std::vector<std::string> expected = {"start", "checkpoint", "tool read_file", "tool list_dir", "tool grep"};
  if (kiv::sandbox::in_force()) expected.push_back("tool bash");
  for (const char* e : {"tool write", "text", "result"}) expected.push_back(e);
  EXPECT_EQ(events, expected) << r.out;
  // The reads answered the model; the snapshot holds the file as it was.
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_TRUE(contains(reqs[1]["json"]["messages"].dump(), "原始内容"));
  std::vector<std::string> refs = lines_of(git("for-each-ref --format='%(refname)' refs/kiv/ckpt/"));
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(git("show " + refs[0] + ":a.txt"), "原始内容\n");
  EXPECT_EQ(kiv::test::read_file(repo_ / "a.txt"), "新内容\n");
}

// Output that arrives while the checkpoint is made is held and let out
// after it as it came: each text fragment its own event, and the warning
// that an audit record could not be written after the lines it is about.
// The snapshot's `git add` waits until the gateway has the second request,
// so that all of the first reply arrives while the checkpoint is made.
TEST_F(Headless, OutputHeldForTheCheckpointKeepsItsPiecesAndOrder) {
  kiv::test::SseBuilder first;
  first.text("甲").text("乙").text("丙").tool_call(0, "c1", "read_file", R"({"path":"a.txt"})");
  first.finish("tool_calls").usage(10).done();
  const json replies = {{{"sse", first.str()}}, {{"text", "好"}}};
  const fs::path bin = work_ / "bin";
  const std::string real_git(kiv::utf8::trim(kiv::test::sh("command -v git")));
  fs::create_directories(bin);
  // Runs kiv against a gateway started afresh with the replies.
  auto run = [&](std::vector<std::string> args) {
    start_gateway({{"replies", replies}});
    const std::string record = gateway_.record_path().string();
    kiv::test::write_file(bin / "git",
                          "#!/bin/sh\n"
                          "case \" $* \" in *\" add -A \"*)\n"
                          "  lines() { [ -f '" + record + "' ] && wc -l < '" + record + "' || echo 0; }\n"
                          "  i=0; while [ \"$(lines)\" -lt 2 ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done;;\n"
                          "esac\n"
                          "exec '" + real_git + "' \"$@\"\n");
    ::chmod((bin / "git").c_str(), 0755);
    auto e = env();
    e.emplace_back("PATH", bin.string() + ":" + std::getenv("PATH"));
    args.insert(args.begin(), KIV_BINARY);
    return kiv::test::run(args, e, repo_);
  };

  Result j = run({"-p", "--json", "读一下"});
  EXPECT_EQ(j.status, 0) << j.err;
  std::vector<std::string> events;
  for (const std::string& line : lines_of(j.out)) {
    json ev = json::parse(line);
    if (ev["type"] == "info") continue;
    events.push_back(ev["type"].get<std::string>() + (ev.contains("text") ? " " + ev["text"].get<std::string>() : ""));
  }
  EXPECT_EQ(events, (std::vector<std::string>{"start", "checkpoint", "text 甲", "text 乙", "text 丙", "tool",
                                              "text 好", "result 好"}))
      << j.out;

  // A log that cannot be written: its warning follows the checkpoint's line
  // and the call it is about.
  fs::remove(home_.path() / ".kiv" / "audit.jsonl");
  fs::create_directories(home_.path() / ".kiv" / "audit.jsonl");
  Result t = run({"-p", "读一下"});
  EXPECT_EQ(t.status, 0) << t.err;
  const size_t checkpoint = t.err.find("已建检查点");
  const size_t call = t.err.find("⚙");
  const size_t warning = t.err.find("⚠ 审计记录写入失败");
  ASSERT_NE(warning, std::string::npos) << t.err;
  ASSERT_NE(checkpoint, std::string::npos) << t.err;
  ASSERT_NE(call, std::string::npos) << t.err;
  EXPECT_LT(checkpoint, call) << t.err;
  EXPECT_LT(call, warning) << t.err;
  EXPECT_EQ(t.out, "甲乙丙好\n");
}

// kiv ended while its checkpoint is being made: the process that makes it
// and its git end with it.
TEST_F(Headless, TheCheckpointsProcessesEndWithKiv) {
  start_gateway({{"replies", {{{"text", "好了"}, {"delay_ms", 60000}}}}});
  const fs::path bin = work_ / "bin";
  const std::string real_git(kiv::utf8::trim(kiv::test::sh("command -v git")));
  fs::create_directories(bin);
  kiv::test::write_file(bin / "git", "#!/bin/sh\ncase \" $* \" in *\" add -A \"*) exec sleep 600;; esac\nexec '" +
                                         real_git + "' \"$@\"\n");
  ::chmod((bin / "git").c_str(), 0755);
  kiv::SpawnOptions o;
  o.argv = {KIV_BINARY, "-p", "慢"};
  o.cwd = repo_.string();
  o.set_env = env();
  o.set_env.emplace_back("PATH", bin.string() + ":" + std::getenv("PATH"));
  o.in = o.out = o.err = kiv::Stdio::null;
  for (int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal);
    kiv::Child run = kiv::Child::spawn(o);
    // Below kiv: the process making the checkpoint and its git children,
    // the snapshot's `git add` (now `sleep`) among them.
    auto adding = [](pid_t pid) {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      return std::getline(comm, name) && name == "sleep";
    };
    std::vector<pid_t> below;
    for (int i = 0; i < 6000 && std::none_of(below.begin(), below.end(), adding); ++i) {
      below = kiv::test::descendants(run.pid());
      if (std::none_of(below.begin(), below.end(), adding)) ::usleep(10 * 1000);
    }
    ASSERT_TRUE(std::any_of(below.begin(), below.end(), adding));
    ASSERT_GE(below.size(), 2u);
    ::kill(run.pid(), signal);
    run.wait();
    for (pid_t pid : below) {
      bool ended = false;
      for (int i = 0; i < 6000 && !ended; ++i) {
        ended = kiv::test::process_ended(pid);
        if (!ended) ::usleep(10 * 1000);
      }
      EXPECT_TRUE(ended) << pid;
    }
  }
}

TEST_F(Headless, EveryRoundOfATaskGoesOverOneConnection) {
  auto bash = [](const std::string& id, const std::string& command) {
    return json{{"tool_calls", {{{"id", id}, {"name", "bash"}, {"arguments", json({{"command", command}}).dump()}}}}};
  };
  start_gateway({{"replies", {bash("call_1", "echo 1"), bash("call_2", "echo 2"), {{"text", "完成"}}}}});
  Result r = kiv({"-p", "--yes", "两步"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "完成\n");
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const json& req : reqs) EXPECT_EQ(req["connection"], 1);
}

TEST_F(Headless, ExitStatuses) {
  // No task: only the hint, status 2, no request.
  start_gateway({{"replies", json::array()}});
  Result none = kiv({"-p", "--json"});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "无头模式需要任务:kiv -p \"<任务>\"\n");
  EXPECT_TRUE(requests().empty());

  // An unusable schema in a text run: the task ran and was saved first.
  start_gateway({{"replies", {{{"text", "答案"}}, {{"text", "答案"}}}}});
  Result bad_schema = kiv({"-p", "--output-schema", "[1]", "任务"});
  EXPECT_EQ(bad_schema.status, 2);
  EXPECT_EQ(bad_schema.out, "");
  EXPECT_TRUE(bad_schema.err.ends_with("答案✗ --output-schema 顶层必须是 JSON 对象\n")) << bad_schema.err;
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_EQ(session_files().size(), 1u);

  Result not_json = kiv({"-p", "--output-schema", "{", "任务"});
  EXPECT_EQ(not_json.status, 2);
  EXPECT_TRUE(contains(not_json.err, "✗ --output-schema 不是合法 JSON Schema: parse error")) << not_json.err;

  // A failed structured result in a text run: status 1.
  start_gateway({{"replies", {{{"text", "答案"}}, {{"status", 400}, {"body", R"({"error":"no response_format"})"}}}}});
  Result failed = kiv({"-p", "--output-schema", R"({"type":"object"})", "任务"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_TRUE(contains(failed.err, "答案✗ 结构化输出失败:结构化输出:约束采样失败(网关是否支持 response_format?): 网关返回 400"))
      << failed.err;

  // Both in a JSON run: the "error" event as the one final event, status 1.
  struct JsonCase {
    std::string schema;
    json reply;
    std::string message;
  };
  const JsonCase json_cases[] = {
      {"@missing.json", nullptr, "读取 schema 文件失败:missing.json: No such file or directory (os error 2)"},
      {"[1]", nullptr, "--output-schema 顶层必须是 JSON 对象"},
      {R"({"type":"object"})", {{"status", 400}, {"body", R"({"error":"no response_format"})"}},
       "结构化输出:约束采样失败(网关是否支持 response_format?): 网关返回 400"},
  };
  for (const JsonCase& c : json_cases) {
    json replies = json::array({{{"text", "答案"}}});
    if (!c.reply.is_null()) replies.push_back(c.reply);
    start_gateway({{"replies", replies}});
    Result json_run = kiv({"-p", "--json", "--output-schema", c.schema, "任务"});
    EXPECT_EQ(json_run.status, 1) << c.schema;
    auto lines = lines_of(json_run.out);
    ASSERT_GE(lines.size(), 2u) << json_run.out;
    size_t final_events = 0;
    for (const std::string& line : lines) {
      std::string type = json::parse(line).value("type", "");
      final_events += type == "result" || type == "error";
    }
    EXPECT_EQ(final_events, 1u) << json_run.out;
    json error = json::parse(lines.back());
    EXPECT_EQ(error["type"], "error") << c.schema;
    EXPECT_TRUE(error["message"].get<std::string>().starts_with(c.message)) << error;
  }
}

TEST_F(Headless, StructuredResultRequestAndIndentedOutput) {
  kiv::test::write_file(repo_ / "schema.json", R"( {"type":"object","properties":{"ok":{"type":"boolean"}}} )");
  start_gateway({{"replies", {{{"text", "全部通过"}}, {{"text", "```json\n{\"ok\":true,\"items\":[],\"n\":{\"b\":[1,\"二\"]}}\n```"}}}}});
  Result r = kiv({"-p", "--output-schema", "@schema.json", "跑测试"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"items\": [],\n  \"n\": {\n    \"b\": [\n      1,\n      \"二\"\n    ]\n  },\n  \"ok\": true\n}\n");
  EXPECT_TRUE(contains(r.err, "全部通过")) << r.err;

  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  const json& body = reqs[1]["json"];
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"messages", "model", "response_format", "stream", "stream_options"}));
  EXPECT_EQ(body["response_format"],
            json({{"type", "json_schema"},
                  {"json_schema", {{"name", "kiv_result"}, {"strict", true},
                                   {"schema", {{"type", "object"}, {"properties", {{"ok", {{"type", "boolean"}}}}}}}}}}));
  EXPECT_TRUE(reqs[1]["body"].get<std::string>().find(R"("response_format":{"json_schema":{"name":"kiv_result")") !=
              std::string::npos);
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][1]["content"], "任务结论:\n全部通过\n\n请据此输出符合 schema 的 JSON。");
  EXPECT_EQ(body["model"], kModel);
  EXPECT_EQ(body["stream"], true);

  // In a JSON run the value is the final event's "result".
  start_gateway({{"replies", {{{"text", "好"}}, {{"text", "[1,2]"}}}}});
  Result j = kiv({"-p", "--json", "--output-schema", "{}", "任务"});
  EXPECT_EQ(lines_of(j.out).back(), R"({"result":[1,2],"status":"completed","type":"result"})");

  // A reply holding a number out of range is a reply that is not JSON: the
  // final "error" event, status 1 as in a text run.
  start_gateway({{"replies", {{{"text", "好"}}, {{"text", "{\"n\":1e999}"}}}}});
  Result overflow = kiv({"-p", "--json", "--output-schema", "{}", "任务"});
  EXPECT_EQ(overflow.status, 1) << overflow.err;
  ASSERT_GE(lines_of(overflow.out).size(), 2u);
  EXPECT_EQ(lines_of(overflow.out).back(),
            R"({"message":"结构化输出:模型返回的不是合法 JSON:\n{\"n\":1e999}: number overflow parsing '1e999'","type":"error"})");

  // So is a reply nested too deep to be written out again.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  start_gateway({{"replies", {{{"text", "好"}}, {{"text", deep}}}}});
  Result nested = kiv({"-p", "--json", "--output-schema", "{}", "任务"});
  EXPECT_EQ(nested.status, 1) << nested.err.substr(0, 2000);
  ASSERT_GE(lines_of(nested.out).size(), 2u);
  EXPECT_TRUE(lines_of(nested.out).back().ends_with(
      R"(]: parse error at line 1, column 129: recursion limit exceeded","type":"error"})"));
}

TEST_F(Headless, PlanRunsOnlyPlanAndKeepNothing) {
  // A JSON planning run of "review": the start event carries the whole
  // review task, no checkpoint is taken and no session is saved.
  start_gateway({{"replies", {{{"text", "1. 看 diff\n2. 给结论"}}}}});
  Result j = kiv({"-p", "--json", "--plan", "review", "main"});
  EXPECT_EQ(j.status, 0) << j.err;
  auto lines = lines_of(j.out);
  ASSERT_EQ(lines.size(), 3u) << j.out;
  json start = json::parse(lines[0]);
  EXPECT_EQ(start["type"], "start");
  EXPECT_TRUE(start["task"].get<std::string>().starts_with("请审查代码变更:先用 bash 运行 `git diff main` 查看改动"));
  EXPECT_EQ(lines[2], R"({"status":"completed","text":"1. 看 diff\n2. 给结论","type":"result"})");
  EXPECT_EQ(git("for-each-ref refs/kiv/"), "");
  EXPECT_TRUE(session_files().empty());

  // A text planning run with a schema streams the plan to stderr and
  // reads no schema.
  start_gateway({{"replies", {{{"text", "计划"}}}}});
  Result t = kiv({"-p", "--plan", "--output-schema", "[", "做点事"});
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(t.out, "\n");
  EXPECT_TRUE(contains(t.err, "计划"));
  EXPECT_FALSE(contains(t.err, "✗"));
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(Headless, UnparsableRulesAreWarnedAboutGlobalOnesFirst) {
  kiv::test::write_file(home_.path() / ".kiv" / "config.toml",
                        "[permissions]\nallow = [\"Bogus(x)\"]\ndeny = [\"Read(\", \"Bash(ls:*)\"]\n");
  kiv::test::write_file(repo_ / "kiv.toml", "[permissions]\nask = [\"Nope\"]\n");
  Result r = kiv({"mcp"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "⚠ 无法解析的权限规则,已忽略:Bogus(x)\n⚠ 无法解析的权限规则,已忽略:Read(\n"
            "⚠ 无法解析的权限规则,已忽略:Nope\n");
}

TEST_F(Headless, ResumeContinuesTheRightSession) {
  fs::path dir = home_.path() / ".kiv" / "sessions";
  fs::create_directories(dir);
  auto stored = [&](const std::string& id, const std::string& cwd, uint64_t updated, json history) {
    json s = {{"id", id}, {"cwd", cwd}, {"model", "old-model"}, {"created_ts", 1}, {"updated_ts", updated},
              {"title", "旧标题 " + id}, {"history", history}, {"todos", json::array()}};
    kiv::test::write_file(dir / (id + ".json"), s.dump());
  };
  stored("here", repo_.string(), 100,
         json::array({{{"role", "system"}, {"content", "旧的系统提示"}},
                      {{"role", "user"}, {"content", "第一问"}},
                      {{"role", "assistant"}, {"content", "第一答"}}}));
  stored("elsewhere", "/somewhere/else", 200,
         json::array({{{"role", "user"}, {"content", "别处的问题"}}, {{"role", "assistant"}, {"content", "别处的回答"}}}));

  // Without a value: the newest session of this directory; the stored
  // system message gives way to the current one.
  start_gateway({{"replies", {{{"text", "第二答"}}}}});
  Result latest = kiv({"-p", "--resume", "--", "第二问"});
  EXPECT_EQ(latest.status, 0) << latest.err;
  EXPECT_TRUE(contains(latest.err, "\x1b[2m(已续跑会话 here · 1 轮 · 旧标题 here)\x1b[0m\n")) << latest.err;
  json msgs = requests()[0]["json"]["messages"];
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[0]["role"], "system");
  EXPECT_NE(msgs[0]["content"], "旧的系统提示");
  EXPECT_EQ(msgs[1]["content"], "第一问");
  EXPECT_EQ(msgs[3]["content"], "第二问");
  json saved = json::parse(kiv::test::read_file(dir / "here.json"));
  EXPECT_EQ(saved["model"], kModel);
  EXPECT_EQ(saved["created_ts"], 1);
  EXPECT_EQ(saved["history"].size(), 5u);

  // By id, a history without a system message is sent as it is.
  start_gateway({{"replies", {{{"text", "好"}}}}});
  Result by_id = kiv({"-p", "--resume", "elsewhere", "继续"});
  EXPECT_EQ(by_id.status, 0) << by_id.err;
  msgs = requests()[0]["json"]["messages"];
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0], json({{"content", "别处的问题"}, {"role", "user"}}));

  // An unknown id: the yellow notice and a new session.
  start_gateway({{"replies", {{{"text", "好"}}}}});
  Result unknown = kiv({"-p", "--resume", "nope", "新任务"});
  EXPECT_EQ(unknown.status, 0);
  EXPECT_TRUE(contains(unknown.err, "\x1b[33m未找到可续跑的会话,已新建。\x1b[0m\n")) << unknown.err;
  EXPECT_EQ(requests()[0]["json"]["messages"].size(), 2u);
  EXPECT_EQ(session_files().size(), 3u);
}

TEST_F(Headless, McpPageListsSortedToolsOfTheServersThatStarted) {
  kiv::test::write_file(home_.path() / ".kiv" / "config.toml",
                        "[mcp.servers.zeta]\ncommand = \"python3\"\nargs = [\"" + fake_mcp_server() +
                            "\", \"good\"]\n"
                            "[mcp.servers.broken]\ncommand = \"python3\"\nargs = [\"" + fake_mcp_server() +
                            "\", \"exit\"]\n"
                            "[mcp.servers.alpha]\ncommand = \"python3\"\nargs = [\"" + fake_mcp_server() +
                            "\", \"good\"]\n");
  start_gateway({{"replies", json::array()}});
  for (const auto& args : std::vector<std::vector<std::string>>{{"mcp"}, {"mcp", "list"}}) {
    Result r = kiv(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "已连接 6 个 MCP 工具:\n"
              "  mcp__alpha__echo — Echo arguments\n  mcp__alpha__env — \n  mcp__alpha__slow — \n"
              "  mcp__zeta__echo — Echo arguments\n  mcp__zeta__env — \n  mcp__zeta__slow — \n");
    auto err = lines_of(r.err);
    ASSERT_EQ(err.size(), 1u) << r.err;
    EXPECT_TRUE(err[0].starts_with("⚠ MCP 连接失败:broken: ")) << r.err;
  }
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(session_files().empty());
}

TEST_F(Headless, ProjectMcpServersStartOnlyOnceTrusted) {
  fs::path marker = work_ / "marker.log";
  auto project_file = [&](const std::string& extra_arg) {
    kiv::test::write_file(repo_ / "kiv.toml", "[mcp.servers.proj]\ncommand = \"python3\"\nargs = [\"" +
                                                  fake_mcp_server() + "\", \"good\"" + extra_arg +
                                                  "]\nenv = { FAKE_MCP_LOG = \"" + marker.string() + "\" }\n");
  };
  project_file("");
  start_gateway({{"replies", {{{"text", "好"}}, {{"text", "好"}}}}});

  Result headless = kiv({"-p", "任务"});
  EXPECT_EQ(headless.status, 0) << headless.err;
  EXPECT_TRUE(contains(headless.err, "⚠ 未信任的项目 MCP 服务器「proj」已跳过(在交互模式下确认后才会启动)\n"));
  EXPECT_FALSE(fs::exists(marker));

  const std::string question = "⚠ 项目 kiv.toml 要启动 MCP 服务器「proj」:python3 " + fake_mcp_server() +
                               " good\n  信任并启动?[y/N] ";
  Result refused = kiv({"mcp"}, "n\n");
  EXPECT_EQ(refused.out, question + "(未连接任何 MCP 工具;在 ~/.kiv/config.toml 或 kiv.toml 配置 [mcp.servers.<名>])\n");
  EXPECT_FALSE(fs::exists(marker));

  Result trusted = kiv({"mcp"}, "y\n");
  EXPECT_EQ(trusted.status, 0) << trusted.err;
  EXPECT_TRUE(trusted.out.starts_with(question + "已连接 3 个 MCP 工具:\n")) << trusted.out;
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_EQ(kiv::test::file_mode(home_.path() / ".kiv" / "trusted-mcp.json"), 0600u);

  // Trusted: no question, and headless runs start it too.
  fs::remove(marker);
  Result again = kiv({"-p", "任务"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_FALSE(contains(again.err, "已跳过"));
  EXPECT_TRUE(fs::exists(marker));

  // A changed entry is asked about again.
  fs::remove(marker);
  project_file(", \"--extra\"");
  Result changed = kiv({"mcp"}, "n\n");
  EXPECT_TRUE(changed.out.starts_with("⚠ 项目 kiv.toml 要启动 MCP 服务器「proj」:python3 " + fake_mcp_server() +
                                      " good --extra\n  信任并启动?[y/N] "))
      << changed.out;
  EXPECT_FALSE(fs::exists(marker));

  // "--yes" starts it for that run without remembering it.
  start_gateway({{"replies", {{{"text", "好"}}}}});
  Result yolo = kiv({"-p", "--yes", "任务"});
  EXPECT_EQ(yolo.status, 0) << yolo.err;
  EXPECT_TRUE(fs::exists(marker));
  fs::remove(marker);
  Result after = kiv({"mcp"}, "n\n");
  EXPECT_TRUE(after.out.starts_with("⚠ 项目 kiv.toml")) << after.out;
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(Headless, DeletedWorkingDirectoryIsReportedAtTheTop) {
  fs::path gone = work_ / "gone";
  std::string command = "mkdir '" + gone.string() + "' && cd '" + gone.string() + "' && rmdir '" + gone.string() +
                        "' && exec " + KIV_BINARY + " -p 任务";
  Result r = kiv::test::run({"sh", "-c", command}, env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: No such file or directory (os error 2)\n");
}

// Every text from outside (a model's note, a gateway's error body, a rule
// of a cloned repository's kiv.toml) reaches the terminal with its control
// characters made visible, line breaks kept.
TEST_F(Headless, NoticesAndWarningsReachTheTerminalEscaped) {
  kiv::test::write_file(repo_ / "kiv.toml", "[permissions]\nask = [\"Bash(\\u001b]52;c;aGk=\\u0007\"]\n");
  start_gateway({{"replies",
                  {{{"tool_calls",
                     {{{"id", "c1"}, {"name", "remember"}, {"arguments", json({{"note", "记住" + kHostile}}).dump()}}}}},
                   {{"status", 500}, {"body", "坏了" + kHostile + "\n第二行"}}}}});
  Result r = kiv({"-p", "任务"});
  EXPECT_EQ(r.status, 1) << r.err;  // the last request failed
  EXPECT_TRUE(contains(r.err, "⚠ 无法解析的权限规则,已忽略:Bash(\\x1b]52;c;aGk=\\x07\n")) << r.err;
  EXPECT_TRUE(contains(r.err, "\x1b[2m📝 已记入项目记忆 KIV.md:记住" + kHostileShown + "\x1b[0m\n")) << r.err;
  EXPECT_TRUE(contains(r.err, "坏了" + kHostileShown + "\n第二行")) << r.err;
  EXPECT_FALSE(holds_control_sequence(r.err)) << r.err;
  // What was written to the file is the note itself.
  EXPECT_TRUE(contains(kiv::test::read_file(repo_ / "KIV.md"), "记住" + kHostile));
}

TEST_F(Headless, CompactionNoticesCarryTheGatewayTextEscaped) {
  start_gateway({{"replies",
                  {{{"status", 400}, {"body", "context_length_exceeded" + kHostile}},
                   {{"status", 401}, {"body", "拒绝" + kHostile}}}}});
  Result r = kiv({"-p", "任务"});
  EXPECT_EQ(r.status, 1) << r.err;  // the request failed again
  EXPECT_TRUE(contains(r.err, "(触发上下文超窗,尝试压缩后重试)")) << r.err;
  EXPECT_TRUE(contains(r.err, "(✗ 压缩失败:")) << r.err;
  EXPECT_TRUE(contains(r.err, "拒绝" + kHostileShown)) << r.err;
  EXPECT_TRUE(contains(r.err, "context_length_exceeded" + kHostileShown)) << r.err;
  EXPECT_FALSE(holds_control_sequence(r.err)) << r.err;
}

// An event stream is read by programs: its texts are the real ones, with
// JSON escaping only.
TEST_F(Headless, JsonEventsCarryTheRawTexts) {
  const std::string command = "rm a.txt # \r\x1b[2K ok";
  start_gateway({{"replies",
                  {{{"tool_calls",
                     {{{"id", "c1"}, {"name", "remember"}, {"arguments", json({{"note", "记住" + kHostile}}).dump()}},
                      {{"id", "c2"}, {"name", "bash"}, {"arguments", json({{"command", command}}).dump()}}}}},
                   {{"text", "好"}}}}});
  Result r = kiv({"-p", "--json", "任务"});
  EXPECT_EQ(r.status, 0) << r.err;
  bool denied = false, noted = false;
  for (const std::string& line : lines_of(r.out)) {
    json event = json::parse(line);
    if (event["type"] == "approval_denied") {
      denied = true;
      EXPECT_EQ(event["desc"], "执行命令 " + command);
    }
    if (event["type"] == "info" && event["message"].get<std::string>().starts_with("📝")) {
      noted = true;
      EXPECT_EQ(event["message"], "📝 已记入项目记忆 KIV.md:记住" + kHostile);
    }
  }
  EXPECT_TRUE(denied) << r.out;
  EXPECT_TRUE(noted) << r.out;
}

// The answer goes to a pipe or a file byte for byte; on a terminal its
// control characters other than line feed and tab are made visible.
TEST_F(Headless, AnswerIsExactOnAPipeAndEscapedOnATerminal) {
  const std::string answer = "甲" + kHostile + "乙\r\n丙\t丁\u009b2J";
  start_gateway({{"replies", {{{"text", answer}}, {{"text", answer}}}}});
  Result piped = kiv({"-p", "任务"});
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, answer + "\n");

  Result shown = kiv_on_terminal({"-p", "任务"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, "甲" + kHostileShown + "乙\r\n丙\t丁\\x9b2J\n");
}

}  // namespace
