// The JSON form of messages and the exact request that goes on the wire.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/json.h"
#include "base/utf8.h"
#include "gateway_fixture.h"

namespace kiv::test {
namespace {

TEST(MessagesToJson, WritesEachKindOfMessageExactly) {
  std::vector<ChatMessage> msgs = {
      ChatMessage::system("你是助手"),
      ChatMessage::user(""),
      ChatMessage{"assistant", std::nullopt, std::vector<ToolCall>{call("c1", "bash", "")}, std::nullopt},
      ChatMessage{"assistant", std::string("好"), std::vector<ToolCall>{}, std::nullopt},
      tool_message("c1", "行1\n\t\"引号\" 😀 \x01"),
  };
  EXPECT_EQ(dump_compact(messages_to_json(msgs)),
            R"([{"content":"你是助手","role":"system"},)"
            R"({"content":"","role":"user"},)"
            R"({"role":"assistant","tool_calls":[{"function":{"arguments":"","name":"bash"},"id":"c1","type":"function"}]},)"
            R"({"content":"好","role":"assistant","tool_calls":[]},)"
            R"({"content":"行1\n\t\"引号\" 😀 \u0001","role":"tool","tool_call_id":"c1"}])");
}

// tool_message leaves tool_calls unset rather than empty, which is why the tool message above
// carries no "tool_calls" key.
TEST(MessagesToJson, ToolMessageCarriesIdAndContent) {
  ChatMessage m = tool_message("call_9", "out");
  EXPECT_EQ(m.role, "tool");
  EXPECT_EQ(m.content, "out");
  EXPECT_EQ(m.tool_call_id, "call_9");
  EXPECT_FALSE(m.tool_calls.has_value());
}

// The byte \xff cannot start valid UTF-8; the body is still built, with U+FFFD (EF BF BD) in its
// place between "a" and "b".
TEST(MessagesToJson, InvalidUtf8InToolOutputDoesNotThrow) {
  std::string body = chat_request_body("m", {tool_message("c", std::string("a\xff") + "b")},
                                       std::nullopt, std::nullopt);
  EXPECT_NE(body.find("a\xEF\xBF\xBD" "b"), std::string::npos);
}

// gw records requests in arrival order, so reqs[0] is the keyless fixture client and reqs[1] the
// keyed one.
TEST_F(GatewayTest, RequestBodyAndHeadersAreExact) {
  // Without key, tools or format.
  ask(Reply::text("x"));
  // With a key, tools and a response format.
  Gateway keyed = gateway_new(gw.base_url(), std::string("sk-test-1234567890"));
  json tools = json::parse(R"([{"type":"function","function":{"name":"bash","parameters":{}}}])");
  json format = json::parse(R"({"type":"json_schema","json_schema":{"name":"kiv_result","schema":{}}})");
  gw.enqueue(Reply::text("y"));
  chat_stream(keyed, "m2", hello(), tools, format, [](std::string_view) {});

  auto reqs = gw.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Both clients send the same fixed headers; user-agent, accept-encoding and expect must be
  // absent whether or not a key is set.
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/chat/completions");
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("accept"), "*/*");
    EXPECT_FALSE(r.header("user-agent"));
    EXPECT_FALSE(r.header("accept-encoding"));
    EXPECT_FALSE(r.header("expect"));
  }
  // stream and stream_options are always added, while tools and response_format are left out
  // entirely when passed as nullopt.
  EXPECT_EQ(reqs[0].body,
            R"({"messages":[{"content":"你好","role":"user"}],"model":"test-model","stream":true,)"
            R"("stream_options":{"include_usage":true}})");
  EXPECT_FALSE(reqs[0].header("authorization"));
  std::vector<std::string> names;
  // Header names are lowered before sorting because their case on the wire is not fixed; the exact
  // list of four shows that no other header is sent.
  for (const auto& [k, v] : reqs[0].headers) names.push_back(utf8::ascii_lower(k));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"accept", "content-length", "content-type", "host"}));

  EXPECT_EQ(reqs[1].body,
            R"({"messages":[{"content":"你好","role":"user"}],"model":"m2",)"
            R"("response_format":{"json_schema":{"name":"kiv_result","schema":{}},"type":"json_schema"},)"
            R"("stream":true,"stream_options":{"include_usage":true},)"
            R"("tools":[{"function":{"name":"bash","parameters":{}},"type":"function"}]})");
  EXPECT_EQ(reqs[1].header("authorization"), "Bearer sk-test-1234567890");
}

TEST_F(GatewayTest, LargeBodyIsSentWithoutExpectContinue) {
  // A 2 MiB user message, so the body is large enough that the client must still send it in one
  // request without an Expect header.
  std::vector<ChatMessage> big = {ChatMessage::user(std::string(2 * 1024 * 1024, 'a'))};
  gw.enqueue(Reply::text("ok"));
  ChatCompletion c = chat_stream(client, "m", big, std::nullopt, std::nullopt, nullptr);
  EXPECT_EQ(c.text, "ok");
  auto reqs = gw.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].header("expect"));
  // The recorded body is parsed back to check that the full 2 * 1024 * 1024 bytes arrived
  // unchanged.
  EXPECT_EQ(reqs[0].json()["messages"][0]["content"].get<std::string>().size(), 2u * 1024 * 1024);
}

}  // namespace
}  // namespace kiv::test
