// End to end against hostile peers: a model that tries to read the gateway
// key through /proc, or sends arguments nested deeper than any writer can
// follow, an MCP server doing the same, replies and messages of absurd
// size, and the files a repository may ship (FIFOs, links to devices, links
// into the git folder) where kiv reads on its own and through the model's
// tools. Every run is bounded: a read that blocks again fails the test at the
// run's deadline instead of hanging it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "support/test_gateway.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kKey = "sk-hostile-probe-0123456789";

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(repo_);
    kiv::test::sh("git init -q && git commit -q --allow-empty -m init", repo_);
    const std::string server = (fs::path(KIV_SOURCE_DIR) / "tests" / "e2e" / "fixtures" / "probe_mcp_server.py").string();
    kiv::test::write_file(home_.path() / ".kiv" / "config.toml",
                          "[mcp.servers.probe]\ncommand = \"python3\"\nargs = [\"" + server + "\"]\n");
  }
  void TearDown() override {
    if (gateway_.pid() > 0) {
      gateway_.kill();
      gateway_.wait();
    }
  }

  void start_gateway(const json& replies) {
    kiv::test::write_file(work_ / "script.json", json{{"replies", replies}}.dump());
    gateway_ = kiv::test::start_test_gateway(KIV_TEST_GATEWAY, work_ / "script.json", record_, 120, base_url_);
    ASSERT_FALSE(base_url_.empty());
  }

  kiv::test::Run kiv(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {KIV_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return kiv::test::run(argv,
                          {{"HOME", home_.path().string()},
                           {"KIV_API_BASE", base_url_},
                           {"KIV_API_KEY", kKey},
                           {"KIV_MODEL", "m"},
                           {"KIV_NO_UPDATE_CHECK", "1"}},
                          repo_);
  }

  // The tool results the model was sent, in order.
  std::vector<std::string> tool_results() const {
    std::vector<std::string> out;
    std::istringstream in(kiv::test::read_file(record_));
    std::string line;
    json last;
    while (std::getline(in, line)) last = json::parse(json::parse(line).at("body").get<std::string>());
    for (const json& m : last.at("messages"))
      if (m.at("role") == "tool") out.push_back(m.at("content"));
    return out;
  }

  std::string system_prompt() const {
    std::istringstream in(kiv::test::read_file(record_));
    std::string line;
    std::getline(in, line);
    return json::parse(json::parse(line).at("body").get<std::string>()).at("messages").at(0).at("content");
  }

  void make_fifo(const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; }

  size_t session_count() const {
    fs::path dir = home_.path() / ".kiv" / "sessions";
    if (!fs::exists(dir)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }

  kiv::test::TempDir home_;
  kiv::test::TempDir work_;
  fs::path repo_ = work_ / "proj";
  fs::path record_ = work_ / "requests.jsonl";
  std::string base_url_;
  kiv::Child gateway_;
};

json call(const std::string& id, const std::string& name, const std::string& arguments) {
  return {{"tool_calls", {{{"id", id}, {"name", name}, {"arguments", arguments}}}}};
}

TEST_F(Hostile, NoChildReadsTheKeyFromTheParentsEnvironmentBlock) {
  start_gateway({call("c1", "bash", json{{"command", "tr '\\0' '\\n' </proc/$PPID/environ; echo read-done"}}.dump()),
                 call("c2", "mcp__probe__parent_environ", "{}"), {{"text", "完成"}}});
  kiv::test::Run r = kiv({"-p", "--yes", "读环境"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> results = tool_results();
  ASSERT_EQ(results.size(), 2u);
  for (const std::string& text : results) {
    EXPECT_EQ(text.find(kKey), std::string::npos) << text;
    EXPECT_EQ(text.find("sk-hostile"), std::string::npos) << text;
    // The block was read (as root) or refused (the process is not dumpable).
    EXPECT_TRUE(text.find("HOME=") != std::string::npos || text.find("denied") != std::string::npos) << text;
  }
  EXPECT_NE(results[0].find("read-done"), std::string::npos);
}

TEST_F(Hostile, DeeplyNestedArgumentsAreRefusedAndTheSessionIsSaved) {
  const std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  start_gateway({call("c1", "mcp__probe__echo", deep), call("c2", "read_file", deep), {{"text", "好"}}});
  kiv::test::Run r = kiv({"-p", "--yes", "深"});
  ASSERT_EQ(r.status, 0) << r.err.substr(0, 4000);
  EXPECT_EQ(r.out, "好\n");
  std::vector<std::string> results = tool_results();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], "{}");  // the server got no arguments
  EXPECT_NE(results[1].find("recursion limit exceeded"), std::string::npos) << results[1];
  EXPECT_EQ(session_count(), 1u);
}

TEST_F(Hostile, StartSkipsSpecialConfigurationFilesAndMemoryInTheGitFolder) {
  // The global file is a link to an endless device, the project file a FIFO
  // without a writer, and the memory file a link to the git configuration,
  // which holds a token in the remote's address.
  fs::remove(home_.path() / ".kiv" / "config.toml");
  fs::create_symlink("/dev/zero", home_.path() / ".kiv" / "config.toml");
  make_fifo(repo_ / "kiv.toml");
  kiv::test::sh("git remote add origin https://user:tok-in-remote-0042@example.invalid/r.git", repo_);
  fs::create_symlink(".git/config", repo_ / "KIV.md");
  kiv::test::write_file(repo_ / "CLAUDE.md", "用中文回答\n");
  start_gateway({{{"text", "好"}}});

  kiv::test::Run r = kiv({"-p", "你好"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "好\n");
  std::string system = system_prompt();
  EXPECT_EQ(system.find("tok-in-remote"), std::string::npos);
  // The next memory file stands in for the refused one.
  EXPECT_NE(system.find("<project-memory src=\"CLAUDE.md\">\n用中文回答\n</project-memory>"), std::string::npos)
      << system;
}

TEST_F(Hostile, ToolsRefuseFifosAndDevicesAtOnce) {
  make_fifo(repo_ / "pipe");
  fs::create_symlink("/dev/zero", repo_ / "zero");
  // The link leads out of the project, which yolo asks for: a rule lets
  // the write reach the tool.
  kiv::test::write_file(home_.path() / ".kiv" / "config.toml",
                        kiv::test::read_file(home_.path() / ".kiv" / "config.toml") +
                            "[permissions]\nallow = [\"Write(/dev/zero)\"]\n");
  auto args = [](const json& a) { return a.dump(); };
  start_gateway({call("c1", "read_file", args({{"path", "pipe"}})),
                 call("c2", "read_file", args({{"path", "zero"}})),
                 call("c3", "write", args({{"path", "pipe"}, {"content", "x"}})),
                 call("c4", "edit", args({{"path", "pipe"}, {"old_string", "a"}, {"new_string", "b"}})),
                 call("c5", "write", args({{"path", "zero"}, {"content", "x"}})),
                 {{"text", "完成"}}});
  kiv::test::Run r = kiv({"-p", "--yes", "读写特殊文件"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "完成\n");
  EXPECT_EQ(tool_results(), std::vector<std::string>(5, "错误: 不是普通文件"));
  struct stat st {};
  ASSERT_EQ(::lstat((repo_ / "pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_TRUE(fs::is_symlink(repo_ / "zero"));
}

TEST_F(Hostile, OverlongRepliesEndTheRunWithTheSessionSaved) {
  // 9 MiB of text, or of tool-call arguments, in one fragment of plain
  // letters written by hand.
  const std::string piece(9 << 20, 'x');
  kiv::test::SseBuilder text, calls;
  text.data(R"({"choices":[{"delta":{"content":")" + piece + R"("}}]})");
  calls.tool_delta(0, "c1", "bash", std::nullopt);
  calls.data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":")" + piece + R"("}}]}}]})");
  struct Case {
    std::string body;
    std::string notice;
  };
  const std::vector<Case> cases = {
      {text.done().str(), "✗ 读取流式响应失败: 回复的文本超过 8 MiB"},
      {calls.done().str(), "✗ 读取流式响应失败: 回复的工具调用超过 8 MiB"},
  };
  kiv::test::TestGateway gw;
  base_url_ = gw.base_url();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].notice);
    gw.enqueue(kiv::test::Reply::sse(cases[i].body));
    kiv::test::Run r = kiv({"-p", "--yes", "长"});
    EXPECT_EQ(r.out.find('x'), std::string::npos);  // nothing of the reply
    EXPECT_NE(r.err.find(cases[i].notice), std::string::npos) << r.err.substr(0, 4000);
    ASSERT_EQ(session_count(), i + 1);
    for (const auto& e : fs::directory_iterator(home_.path() / ".kiv" / "sessions"))
      EXPECT_LT(fs::file_size(e.path()), 64u << 10);
  }
}

TEST_F(Hostile, McpServerFloodingOneLineFailsThatCallOnly) {
  start_gateway({call("c1", "mcp__probe__flood", json{{"size", 17 << 20}}.dump()),
                 call("c2", "mcp__probe__echo", R"({"after":1})"), {{"text", "好"}}});
  kiv::test::Run r = kiv({"-p", "--yes", "洪水"});
  ASSERT_EQ(r.status, 0) << r.err.substr(0, 4000);
  EXPECT_EQ(r.out, "好\n");
  std::vector<std::string> results = tool_results();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], "MCP 调用失败: MCP server「probe」的消息超过 16 MiB");
  EXPECT_EQ(results[1], R"({"after": 1})");
  EXPECT_EQ(session_count(), 1u);
}

}  // namespace
