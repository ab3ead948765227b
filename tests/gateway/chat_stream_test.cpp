// chat_stream against the test gateway over loopback: recorded streams,
// delivery in pieces, errors, time limits and proxies.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <random>

#include "gateway_fixture.h"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;

struct Recorded {
  const char* file;
  std::string text;
  std::vector<ToolCall> calls;
  std::optional<uint32_t> prompt_tokens;
};

const std::vector<Recorded>& recorded_streams() {
  static const std::vector<Recorded> streams = {
      {"openai_gpt4o_text_usage.sse",
       "I'm unable to provide real-time weather updates. To get the current weather in San "
       "Francisco, I recommend checking a reliable weather website or a weather app.",
       {},
       14},
      {"openai_gpt4o_parallel_tool_calls.sse",
       "",
       {call("call_JMW1whyEaYG438VE1OIflxA2", "GetWeatherArgs",
             R"({"city": "Edinburgh", "country": "GB", "units": "c"})"),
        call("call_DNYTawLBoN8fj3KN6qU9N1Ou", "get_stock_price",
             R"({"ticker": "AAPL", "exchange": "NASDAQ"})")},
       149},
      {"vllm_qwen_tool_call_split_args.sse",
       "",
       {call("chatcmpl-tool-ca99dda515524c6abe47d1ea22813507", "run_command", R"({"command": "ls"})")},
       std::nullopt},
      {"ollama_qwen_two_tool_calls_whole.sse",
       "",
       {call("call_809l7n8f", "run_command", R"({"command":"ls -la"})"),
        call("call_oqp1e2a1", "run_command", R"({"command":"ls -la","cwd":"/path/to/directory"})")},
       std::nullopt},
      {"deepseek_reasoner_reasoning_then_tool_call.sse",
       "",
       {call("call_00_ioIn7yN9p1ZOMNpDLwd4MgAF", "weather", R"({"location": "San Francisco"})")},
       339},
      {"groq_llama_tool_call_one_chunk_x_groq.sse", "", {call("tk85n1k4m", "weather", "{}")}, 210},
      {"gemini_text_single_chunk_finish.sse", "Hello World", {}, std::nullopt},
  };
  return streams;
}

std::string testdata(const std::string& name) {
  return read_file(source_dir() / "tests" / "gateway" / "testdata" / "sse" / name);
}

TEST_F(GatewayTest, RecordedStreamsWholeByteByByteAndRandomSplits) {
  std::mt19937 rng(20261214);
  for (const Recorded& r : recorded_streams()) {
    SCOPED_TRACE(r.file);
    const std::string body = testdata(r.file);
    ASSERT_FALSE(body.empty());
    std::vector<Reply> deliveries;
    deliveries.push_back(Reply::sse(body));
    Reply bytes = Reply::sse(body);
    bytes.byte_by_byte = true;
    deliveries.push_back(bytes);
    for (int k = 0; k < 3; ++k) {
      Reply split = Reply::sse(body);
      std::uniform_int_distribution<size_t> pos(1, body.size() - 1);
      for (int i = 0; i < 40; ++i) split.split_at.push_back(pos(rng));
      deliveries.push_back(split);
    }
    for (const Reply& d : deliveries) {
      std::vector<std::string> fragments;
      ChatCompletion c = ask(d, &fragments);
      EXPECT_EQ(c.text, r.text);
      EXPECT_EQ(c.tool_calls, r.calls);
      EXPECT_EQ(c.prompt_tokens, r.prompt_tokens);
      std::string joined;
      for (const auto& f : fragments) joined += f;
      EXPECT_EQ(joined, r.text);
    }
  }
}

TEST_F(GatewayTest, CrlfStreamWithCommentsAndSplitCharacters) {
  SseBuilder b(true);
  b.line(": keep-alive").line("event: message").line("id: 1").text("你好").line("retry: 10");
  b.text("😀!").tool_delta(0, "c", "bash", std::nullopt).tool_delta(0, std::nullopt, std::nullopt, "{}");
  b.usage(42).done();
  const std::string body = b.str();
  // Split inside the four bytes of the emoji.
  size_t emoji = body.find("😀");
  Reply split = Reply::sse(body);
  split.split_at = {emoji + 1, emoji + 2, emoji + 3};
  for (const Reply& d : {Reply::sse(body), split}) {
    ChatCompletion c = ask(d);
    EXPECT_EQ(c.text, "你好😀!");
    EXPECT_EQ(c.tool_calls, std::vector<ToolCall>{call("c", "bash", "{}")});
    EXPECT_EQ(c.prompt_tokens, 42u);
  }
}

TEST_F(GatewayTest, TextArrivesBeforeTheStreamEnds) {
  // The gateway holds the rest of the stream back until the first fragment
  // has reached the callback; a client that waited for more would see it
  // only after the gateway gave up holding.
  std::string first = SseBuilder().text("早").str();
  Reply r = Reply::sse(first + SseBuilder().text("安").done().str());
  r.split_at = {first.size()};
  auto seen = std::make_shared<std::promise<void>>();
  auto rest_sent = std::make_shared<std::atomic<bool>>(false);
  r.between_writes = [wait = seen->get_future().share(), rest_sent] {
    wait.wait_for(std::chrono::minutes(1));
    *rest_sent = true;
  };
  gw.enqueue(r);
  bool early = false;
  ChatCompletion c = chat_stream(client, "m", hello(), std::nullopt, std::nullopt, [&](std::string_view f) {
    if (f != "早") return;
    early = !*rest_sent;
    seen->set_value();
  });
  EXPECT_TRUE(early);
  EXPECT_EQ(c.text, "早安");
}

TEST_F(GatewayTest, DoneEndsTheReplyWhileTheSocketStaysOpen) {
  // After "[DONE]" the server neither ends the body nor closes the socket,
  // once quietly and once sending on.
  Reply quiet = Reply::sse(SseBuilder().text("a").done().str());
  quiet.hold_open = true;
  SseBuilder noisy;
  noisy.text("b").done();
  for (int i = 0; i < 2000; ++i) noisy.text(std::string(100, 'z'));
  Reply chatty = Reply::sse(noisy.str());
  chatty.hold_open = true;
  for (const auto& [reply, text] : {std::pair{quiet, "a"}, std::pair{chatty, "b"}}) {
    gw.enqueue(reply);
    // The time limit only guards the test against hanging.
    ChatCompletion c = chat_stream(client, "m", hello(), std::nullopt, std::nullopt, nullptr, 60s);
    EXPECT_EQ(c.text, text);
  }
  // The handle stays usable afterwards.
  EXPECT_EQ(ask(Reply::text("c")).text, "c");
}

TEST_F(GatewayTest, ConnectionIsReused) {
  // Every reply read to its end leaves the connection open for the next
  // one: streams that end with "[DONE]", split or not, with or without a
  // finish reason, tool calls, and error replies.
  Reply split = Reply::text("3");
  split.split_at = {split.body.find("[DONE]") + 2};
  ask(Reply::text("1"));
  ask(Reply::tool_calls({{"c1", "bash", R"({"command":"ls"})"}}));
  ask(split);
  ask(Reply::sse(SseBuilder().text("4").done().str()));
  ask_error(Reply::error(500, "x"));
  ask(Reply::sse(SseBuilder().text("5").finish().str()));
  auto reqs = gw.requests();
  ASSERT_EQ(reqs.size(), 6u);
  for (const RecordedRequest& r : reqs) EXPECT_EQ(r.connection, reqs[0].connection);
}

TEST_F(GatewayTest, ReplyTextAndToolCallsAreCapped) {
  // Replies at a cap exactly, and one byte over it, in fragments of 1 MiB
  // (plain letters, so the payloads are written by hand).
  const std::string piece(1 << 20, 'x');
  auto text = [](const std::string& t) { return R"({"choices":[{"delta":{"content":")" + t + R"("}}]})"; };
  auto args = [](const std::string& a) {
    return R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":")" + a + R"("}}]}}]})";
  };
  auto text_reply = [&](size_t over) {
    SseBuilder b;
    for (size_t n = 0; n < kMaxReplyTextBytes; n += piece.size()) b.data(text(piece));
    if (over) b.data(text(std::string(over, 'y')));
    return Reply::sse(b.finish().done().str());
  };
  // The call's id "c" and name "w" count with its arguments.
  auto call_reply = [&](size_t over) {
    SseBuilder b;
    b.tool_delta(0, "c", "w", std::nullopt);
    size_t n = 2;
    for (; n + piece.size() <= kMaxReplyToolCallBytes; n += piece.size()) b.data(args(piece));
    b.data(args(std::string(kMaxReplyToolCallBytes - n + over, 'y')));
    return Reply::sse(b.finish().done().str());
  };
  ChatCompletion whole = ask(text_reply(0));
  EXPECT_EQ(whole.text.size(), kMaxReplyTextBytes);
  ChatCompletion calls = ask(call_reply(0));
  ASSERT_EQ(calls.tool_calls.size(), 1u);
  EXPECT_EQ(calls.tool_calls[0].function.arguments.size(), kMaxReplyToolCallBytes - 2);

  Error too_much_text = ask_error(text_reply(1));
  EXPECT_EQ(too_much_text.full_text(), "读取流式响应失败: 回复的文本超过 8 MiB");
  EXPECT_EQ(too_much_text.kind(), ErrorKind::read);
  Error too_many_calls = ask_error(call_reply(1));
  EXPECT_EQ(too_many_calls.full_text(), "读取流式响应失败: 回复的工具调用超过 8 MiB");
  EXPECT_EQ(too_many_calls.kind(), ErrorKind::read);
  // The handle stays usable afterwards.
  EXPECT_EQ(ask(Reply::text("ok")).text, "ok");
}

TEST_F(GatewayTest, StatusTable) {
  const std::string key = "sk-live-abcdefghijkl";
  client = gateway_new(gw.base_url(), key);
  struct Case {
    Reply reply;
    std::string message;
  };
  Reply redirect = Reply::error(307, "");
  redirect.headers = {{"location", gw.origin() + "/elsewhere"}};
  const std::vector<Case> cases = {
      {Reply::error(400, "{\"error\":\"bad\"}\n"),
       "网关返回 400 Bad Request(提示:velmodel 后端未开「自用模式」时会返回 400): {\"error\":\"bad\"}\n"},
      {Reply::error(401, "invalid key " + key + " given"),
       "网关返回 401 Unauthorized(提示:检查 KIV_API_KEY 或 ~/.kiv/config.toml 的 api_key): "
       "invalid key sk-liv…ijkl given"},
      {Reply::error(403, "  forbidden  "), "网关返回 403 Forbidden:   forbidden  "},
      {Reply::error(500, std::string("oops \xff")), "网关返回 500 Internal Server Error: oops \xEF\xBF\xBD"},
      {Reply::error(599, ""), "网关返回 599 <unknown status code>: "},
      {Reply::error(429, "This model's maximum context length is 128000 tokens"),
       "网关返回 429 Too Many Requests: This model's maximum context length is 128000 tokens"},
      {redirect, "网关返回 307 Temporary Redirect: "},
  };
  for (const Case& c : cases) {
    Error e = ask_error(c.reply);
    EXPECT_EQ(e.full_text(), c.message);
    EXPECT_TRUE(e.causes().empty());
    EXPECT_EQ(e.kind(), ErrorKind::status);
  }
  EXPECT_EQ(gw.request_count(), cases.size());  // the redirect was not followed
}

TEST_F(GatewayTest, LongErrorBodyIsCutAndMarked) {
  Error e = ask_error(Reply::error(502, std::string(kMaxErrorBodyBytes - 1, 'a') + "二" + std::string(1 << 20, 'b')));
  const std::string prefix = "网关返回 502 Bad Gateway: ";
  ASSERT_TRUE(e.full_text().starts_with(prefix));
  // Cut before the character that crosses the limit.
  EXPECT_EQ(e.full_text(), prefix + std::string(kMaxErrorBodyBytes - 1, 'a') + std::string(kErrorBodyCutMark));
  // A body at the limit exactly is whole.
  Error whole = ask_error(Reply::error(502, std::string(kMaxErrorBodyBytes, 'c')));
  EXPECT_EQ(whole.full_text(), prefix + std::string(kMaxErrorBodyBytes, 'c'));
}

// A loopback port that refuses connections: bound here and never listened
// on, held for the whole run so that no other process can take it.
uint16_t refused_port() {
  static const uint16_t port = [] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }();
  return port;
}

TEST_F(GatewayTest, FailureTable) {
  struct Case {
    const char* name;
    std::string base;
    std::optional<Reply> reply;
    std::optional<std::chrono::milliseconds> timeout;
    std::string message;
    ErrorKind kind;
  };
  const std::string body = SseBuilder().text("部分").text("更多").done().str();
  Reply cut = Reply::sse(body);
  cut.cut_at = body.find("更多");  // inside the second chunk
  Reply cut_plain = cut;
  cut_plain.chunked = false;
  Reply ends_in_event = Reply::sse(SseBuilder().text("a").str() + "data: {\"choices\":[{\"del");
  // A proxy that drops the connection between two events.
  Reply no_end = Reply::sse(SseBuilder().text("部分").str());
  Reply long_line = Reply::sse("data: " + std::string(kMaxSseLineBytes, 'x') + "\n\n");
  Reply hang;
  hang.hang = true;
  Reply slow = Reply::sse(body);
  slow.split_at = {body.find("data: {", 1)};
  slow.write_delay = 60s;  // far past the limit: the head and the first event come well within it
  const std::vector<Case> cases = {
      {"refused port", "http://127.0.0.1:" + std::to_string(refused_port()) + "/v1", std::nullopt,
       std::nullopt, "请求网关失败", ErrorKind::transport},
      {"malformed URL", "not a url at all", std::nullopt, std::nullopt, "请求网关失败",
       ErrorKind::transport},
      {"other scheme", "file:///etc", std::nullopt, std::nullopt, "请求网关失败", ErrorKind::transport},
      {"cut mid-chunk", gw.base_url(), cut, std::nullopt, "读取流式响应失败", ErrorKind::read},
      {"cut short of its length", gw.base_url(), cut_plain, std::nullopt, "读取流式响应失败",
       ErrorKind::read},
      {"ends inside an event", gw.base_url(), ends_in_event, std::nullopt, "读取流式响应失败",
       ErrorKind::read},
      {"no finish reason and no [DONE]", gw.base_url(), no_end, std::nullopt, "读取流式响应失败",
       ErrorKind::read},
      {"a line over 16 MiB", gw.base_url(), long_line, std::nullopt, "读取流式响应失败", ErrorKind::read},
      {"no head in time", gw.base_url(), hang, 300ms, "请求网关失败", ErrorKind::timed_out},
      {"body too slow", gw.base_url(), slow, 3s, "读取流式响应失败", ErrorKind::timed_out},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reply) gw.enqueue(*c.reply);
    Gateway g = gateway_new(c.base, std::nullopt);
    std::vector<std::string> fragments;
    try {
      chat_stream(g, "m", hello(), std::nullopt, std::nullopt,
                  [&](std::string_view f) { fragments.emplace_back(f); }, c.timeout);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(e.causes().size(), 1u) << e.full_text();
      EXPECT_EQ(e.kind(), c.kind) << e.full_text();
    }
  }
}

// A request made with every descriptor taken says so, not that the server
// could not be reached. In a child process: its descriptors are its own.
TEST(GatewayDescriptors, RunningOutIsToldAsThat) {
  TempDir dir;
  const std::string said = (dir.path() / "said").string();
  const std::string base = "http://127.0.0.1:" + std::to_string(refused_port()) + "/v1";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit low{256, 256};
    ::setrlimit(RLIMIT_NOFILE, &low);
    Gateway g = gateway_new(base, std::nullopt);
    auto ask = [&] {
      try {
        chat_stream(g, "m", {ChatMessage::user("你好")}, std::nullopt, std::nullopt, nullptr);
        return std::string("no error");
      } catch (const Error& e) {
        return e.full_text();
      }
    };
    // Once with descriptors to spare: the library is loaded and the
    // sanitizer has checked the types it meets (its first check needs a pipe).
    std::string lines = ask() + "\n";
    std::vector<int> taken;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    lines += ask() + "\n";
    for (int fd : taken) ::close(fd);
    write_file(said, lines);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string text = read_file(said);
  const std::string first = text.substr(0, text.find('\n')), second = text.substr(text.find('\n') + 1);
  EXPECT_EQ(first.find("文件描述符"), std::string::npos) << first;
  EXPECT_EQ(second, "请求网关失败: 文件描述符已用尽,无法建立连接: Too many open files (os error 24)\n");
}

TEST_F(GatewayTest, KeyWithLineBreakIsNeverSent) {
  Gateway g = gateway_new(gw.base_url(), std::string("sk-abc\r\nx-injected: 1"));
  try {
    chat_stream(g, "m", hello(), std::nullopt, std::nullopt, nullptr);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "请求网关失败");
    EXPECT_EQ(e.full_text().find("sk-abc"), std::string::npos);
  }
  EXPECT_EQ(gw.request_count(), 0u);
}

TEST_F(GatewayTest, CallbackExceptionComesBackUnchanged) {
  gw.enqueue(Reply::text("boom"));
  EXPECT_THROW(chat_stream(client, "m", hello(), std::nullopt, std::nullopt,
                           [](std::string_view) { throw std::runtime_error("stdout closed"); }),
               std::runtime_error);
  EXPECT_EQ(ask(Reply::text("after")).text, "after");
}

TEST_F(GatewayTest, UnscriptedRequestIsA500) {
  try {
    chat_stream(client, "m", hello(), std::nullopt, std::nullopt, nullptr);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.full_text(), "网关返回 500 Internal Server Error: test gateway: no reply scripted");
  }
}

TEST_F(GatewayTest, ProxyTable) {
  TestGateway proxy;
  const std::string far = "http://kiv-proxy-test.invalid/v1";
  const std::string proxy_url = proxy.origin();
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> env;
    std::string base;
    bool via_proxy;
  };
  const std::vector<Case> cases = {
      {"lower-case http_proxy", {{"http_proxy", proxy_url}}, far, true},
      {"upper-case HTTP_PROXY", {{"HTTP_PROXY", proxy_url}}, far, true},
      {"ALL_PROXY", {{"ALL_PROXY", proxy_url}}, far, true},
      {"all_proxy", {{"all_proxy", proxy_url}}, far, true},
      {"HTTPS_PROXY does not apply to http", {{"HTTPS_PROXY", proxy_url}}, gw.base_url(), false},
      {"NO_PROXY wins over HTTP_PROXY", {{"HTTP_PROXY", proxy_url}, {"NO_PROXY", "127.0.0.1"}},
       gw.base_url(), false},
      {"no_proxy wins over ALL_PROXY", {{"ALL_PROXY", proxy_url}, {"no_proxy", "127.0.0.1"}},
       gw.base_url(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<EnvGuard>> guards;
    for (const auto& [k, v] : c.env) guards.push_back(std::make_unique<EnvGuard>(k, v));
    size_t direct_before = gw.request_count(), proxied_before = proxy.request_count();
    (c.via_proxy ? proxy : gw).enqueue(Reply::text("ok"));
    Gateway g = gateway_new(c.base, std::nullopt);
    EXPECT_EQ(chat_stream(g, "m", hello(), std::nullopt, std::nullopt, nullptr).text, "ok");
    EXPECT_EQ(proxy.request_count() - proxied_before, c.via_proxy ? 1u : 0u);
    EXPECT_EQ(gw.request_count() - direct_before, c.via_proxy ? 0u : 1u);
    if (c.via_proxy) {
      EXPECT_EQ(proxy.requests().back().target, "http://kiv-proxy-test.invalid/v1/chat/completions");
    }
  }
}

TEST_F(GatewayTest, UnreachableProxyIsATransportError) {
  EnvGuard g1("ALL_PROXY", "http://127.0.0.1:" + std::to_string(refused_port()));
  Error e = ask_error(Reply::text("never"));
  EXPECT_EQ(e.message(), "请求网关失败");
  EXPECT_EQ(e.kind(), ErrorKind::transport);
  EXPECT_EQ(gw.request_count(), 0u);
}

// The HTTP library is loaded on the first request; one that cannot be
// loaded is a transport error naming it. Run in a child process whose
// library path puts an unloadable libcurl.so.4 first.
TEST(GatewayLibrary, DISABLED_UnloadableLibraryChild) {
  Gateway g = gateway_new("http://127.0.0.1:" + std::to_string(refused_port()) + "/v1", std::nullopt);
  for (int attempt = 0; attempt < 2; ++attempt) {  // the failure is kept, not retried
    try {
      chat_stream(g, "m", {ChatMessage::user("你好")}, std::nullopt, std::nullopt, nullptr);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "请求网关失败");
      EXPECT_EQ(e.kind(), ErrorKind::transport);
      ASSERT_EQ(e.causes().size(), 1u) << e.full_text();
      EXPECT_EQ(e.causes()[0].rfind("无法加载 libcurl.so.4: ", 0), 0u) << e.full_text();
    }
  }
}

TEST(GatewayLibrary, UnloadableLibraryIsATransportError) {
  TempDir dir;
  write_file(dir / "libcurl.so.4", "not a shared object\n");
  test::Run r = run({fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
               "--gtest_filter=GatewayLibrary.DISABLED_UnloadableLibraryChild"},
              {{"LD_LIBRARY_PATH", dir.path().string()}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace kiv::test
