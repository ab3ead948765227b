// The test gateway as a program: script file in, port out, requests recorded,
// and it ends on SIGTERM, after a lifetime without requests, and with the
// process that started it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "base/process.h"
#include "gateway_fixture.h"

namespace kiv::test {
namespace {

// Starts the program and returns its port ("" when it printed none).
std::string start_program(Child& child, std::vector<std::string> args) {
  SpawnOptions opts;
  opts.argv = {KIV_TEST_GATEWAY};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.err = Stdio::inherit;
  child = Child::spawn(opts);
  std::string line;
  char ch;
  while (::read(child.stdout_fd(), &ch, 1) == 1 && ch != '\n') line += ch;
  return line;
}

TEST_F(GatewayTest, ProgramServesItsScriptRecordsAndEnds) {
  TempDir dir;
  write_file(dir / "script.json", R"({
    "replies": [{"text": "第一", "prompt_tokens": 5},
                {"tool_calls": [{"id": "c1", "name": "bash", "arguments": {"command": "ls"}}]}],
    "rules": [{"last_user_prefix": "总结", "reply": {"text": "摘要"}, "repeat": true}]
  })");
  // Its lifetime is far beyond any run of this test: it ends on SIGTERM.
  Child child;
  std::string line = start_program(child, {"--script", (dir / "script.json").string(), "--record",
                                           (dir / "requests.jsonl").string(), "--lifetime", "3600"});
  ASSERT_FALSE(line.empty());
  Gateway g = gateway_new("http://127.0.0.1:" + line + "/v1", std::nullopt);

  auto ask_text = [&](std::string task) {
    return chat_stream(g, "m", {ChatMessage::user(std::move(task))}, std::nullopt, std::nullopt, nullptr);
  };
  EXPECT_EQ(ask_text("总结一下").text, "摘要");
  ChatCompletion first = ask_text("hi");
  EXPECT_EQ(first.text, "第一");
  EXPECT_EQ(first.prompt_tokens, 5u);
  EXPECT_EQ(ask_text("总结再来").text, "摘要");
  EXPECT_EQ(ask_text("go").tool_calls, std::vector<ToolCall>{call("c1", "bash", R"({"command":"ls"})")});
  EXPECT_THROW(ask_text("more"), Error);  // the script ran out: status 500

  ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
  ExitStatus st = child.wait();
  EXPECT_TRUE(st.success());
  std::string rec = read_file(dir / "requests.jsonl");
  EXPECT_EQ(std::count(rec.begin(), rec.end(), '\n'), 5);
  auto first_rec = nlohmann::json::parse(rec.substr(0, rec.find('\n')));
  EXPECT_EQ(first_rec["target"], "/v1/chat/completions");
  EXPECT_EQ(nlohmann::json::parse(first_rec["body"].get<std::string>())["messages"][0]["content"], "总结一下");
}

TEST_F(GatewayTest, ProgramEndsByItselfWhenNobodyAsks) {
  // A lifetime counts from the last request: an idle gateway ends, one that
  // is asked lives on. Nothing here depends on how long a step takes.
  Child idle;
  ASSERT_FALSE(start_program(idle, {"--lifetime", "1"}).empty());
  EXPECT_TRUE(idle.wait().success());

  // Started by a shell that ends at once: the gateway ends with it.
  TempDir dir;
  SpawnOptions opts;
  opts.argv = {"sh", "-c", "\"$0\" --lifetime 3600 > \"$1\" & while [ ! -s \"$1\" ]; do :; done; exit 0",
               KIV_TEST_GATEWAY, (dir / "port").string()};
  opts.err = Stdio::inherit;
  ASSERT_TRUE(run_process(opts).status.success());
  std::string port = read_file(dir / "port");
  ASSERT_FALSE(port.empty());
  // Once its port takes no connection, the gateway is gone.
  Gateway g = gateway_new("http://127.0.0.1:" + port.substr(0, port.find('\n')) + "/v1", std::nullopt);
  for (;;) {
    try {
      chat_stream(g, "m", {ChatMessage::user("x")}, std::nullopt, std::nullopt, nullptr);
    } catch (const Error& e) {
      if (e.full_text().rfind("请求网关失败", 0) == 0) break;  // refused: it ended
    }
  }
}

}  // namespace
}  // namespace kiv::test
