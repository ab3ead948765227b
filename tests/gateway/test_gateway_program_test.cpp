// The test gateway as a program: script file in, port out, requests recorded,
// and it ends by itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/process.h"
#include "gateway_fixture.h"

namespace kiv::test {
namespace {

TEST_F(GatewayTest, ProgramServesItsScriptRecordsAndEnds) {
  TempDir dir;
  write_file(dir / "script.json", R"({
    "replies": [{"text": "第一", "prompt_tokens": 5},
                {"tool_calls": [{"id": "c1", "name": "bash", "arguments": {"command": "ls"}}]}],
    "rules": [{"last_user_prefix": "总结", "reply": {"text": "摘要"}, "repeat": true}]
  })");
  SpawnOptions opts;
  opts.argv = {KIV_TEST_GATEWAY, "--script", (dir / "script.json").string(), "--record",
               (dir / "requests.jsonl").string(), "--lifetime", "2"};
  opts.err = Stdio::inherit;
  Child child = Child::spawn(opts);
  std::string line;
  char ch;
  while (::read(child.stdout_fd(), &ch, 1) == 1 && ch != '\n') line += ch;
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

  ExitStatus st = child.wait();  // ends by itself after its lifetime
  EXPECT_TRUE(st.success());
  std::string rec = read_file(dir / "requests.jsonl");
  EXPECT_EQ(std::count(rec.begin(), rec.end(), '\n'), 5);
  auto first_rec = nlohmann::json::parse(rec.substr(0, rec.find('\n')));
  EXPECT_EQ(first_rec["target"], "/v1/chat/completions");
  EXPECT_EQ(nlohmann::json::parse(first_rec["body"].get<std::string>())["messages"][0]["content"], "总结一下");
}

}  // namespace
}  // namespace kiv::test
