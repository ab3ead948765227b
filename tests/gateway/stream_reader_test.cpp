// The event-stream reader, and the payload rules as the client applies them
// to streams served over loopback.
#include <gtest/gtest.h>

#include "gateway_fixture.h"

namespace kiv::test {
namespace {

// sse_feed appends new bytes to the buffer, returns the payload of each complete "data:" line and
// leaves any unfinished line behind; the cases show that the field name is case-sensitive and must
// start the line, that white space after the colon is stripped, that trailing white space stays
// apart from the CR of CRLF, that other fields and comments are dropped, and that each data line
// is its own payload rather than being joined.
TEST(SseFeed, LineTable) {
  struct Case {
    std::string in;
    std::vector<std::string> payloads;
    std::string left;  // what stays in the buffer
  };
  const std::vector<Case> cases = {
      {"data:x\n", {"x"}, ""},
      {"data: x\n", {"x"}, ""},
      {"data:   x\n", {"x"}, ""},
      {"data: x\r\n", {"x"}, ""},
      {"data:\t\xE3\x80\x80x\n", {"x"}, ""},  // ideographic space is white space too
      {"data: x \t\r\n", {"x \t"}, ""},
      {"data:\n", {""}, ""},
      {" data: x\n", {}, ""},
      {"Data: x\n", {}, ""},
      {": comment\nevent: delta\nid: 7\nretry: 100\n\n", {}, ""},
      {"data: a\ndata: b\n\n", {"a", "b"}, ""},
      {"data: a\rb\n", {"a\rb"}, ""},  // a lone carriage return ends no line
      {"data: \xff\n", {"\xEF\xBF\xBD"}, ""},
      {"data: x\ndata: unfinished", {"x"}, "data: unfinished"},
  };
  for (const Case& c : cases) {
    std::string buf;
    EXPECT_EQ(sse_feed(buf, c.in), c.payloads) << c.in;
    EXPECT_EQ(buf, c.left) << c.in;
  }
}

// The body holds three data lines, and "[DONE]" is returned as an ordinary payload here; every
// split into three pieces, including empty pieces and cuts inside CRLF or inside a multi-byte
// character, must give the same list.
TEST(SseFeed, AnySplitGivesTheSamePayloads) {
  const std::string body = "data: {\"a\":\"你好😀\"}\r\n\r\n: ping\ndata:b\n\ndata: [DONE]\n\n";
  std::string whole_buf;
  const auto whole = sse_feed(whole_buf, body);
  ASSERT_EQ(whole.size(), 3u);
  // This is quadratic in the body length, which works only because the body is short.
  for (size_t i = 0; i <= body.size(); ++i) {
    for (size_t j = i; j <= body.size(); ++j) {
      std::string buf;
      auto got = sse_feed(buf, body.substr(0, i));
      for (auto& p : sse_feed(buf, body.substr(i, j - i))) got.push_back(p);
      for (auto& p : sse_feed(buf, body.substr(j))) got.push_back(p);
      ASSERT_EQ(got, whole) << i << "," << j;
    }
  }
}

// Fails the test when the payload is refused but still returns the chunk, so a failing case goes
// on to report its field checks.
StreamChunk parse_stream_chunk(std::string_view payload) {
  StreamChunk chunk;
  EXPECT_TRUE(try_parse_stream_chunk(payload, chunk)) << payload;
  return chunk;
}

TEST(ParseStreamChunk, ReadsStrictJson) {
  StreamChunk c = parse_stream_chunk(
      " {\"choices\":[{\"delta\":{\"content\":\"\\u4f60\\ud83d\\ude00\\n\\\"\\\\\\/\"}}],\r\n\t"
      "\"id\":1e5,\"n\":-0.5,\"t\":true,\"f\":false,\"z\":null,\"deep\":[[[{\"a\":[]}]]],"
      "\"usage\":{\"prompt_tokens\":4294967295}} ");
  ASSERT_EQ(c.choices.size(), 1u);
  EXPECT_EQ(c.choices[0].delta.content, "你😀\n\"\\/");
  EXPECT_EQ(c.usage->prompt_tokens, 4294967295u);
  StreamChunk big = parse_stream_chunk(
      R"({"choices":[{"delta":{"tool_calls":[{"index":18446744073709551615,"function":{"name":"a"}}]}}]})");
  EXPECT_EQ(big.choices[0].delta.tool_calls->at(0).index, UINT64_MAX);
  EXPECT_TRUE(parse_stream_chunk("{}").choices.empty());

  // Each of these is refused: duplicate keys even when one is spelled with an escape, lone
  // surrogates, a raw control byte, invalid UTF-8, text or commas after the value, malformed
  // numbers, 1e2 where an integer count is expected, an index of 2^64, 200 levels of nesting where
  // four are accepted above, an empty payload, and a bare null.
  const std::vector<std::string> unreadable = {
      R"({"choices":[{"delta":{"content":"a","\u0063ontent":"b"}}]})",  // the same key, escaped
      R"({"choices":[{"delta":{"content":"\ud800"}}]})",
      R"({"choices":[{"delta":{"content":"\udc00x"}}]})",
      "{\"choices\":[{\"delta\":{\"content\":\"a\x01\"}}]}",
      "{\"choices\":[{\"delta\":{\"content\":\"\xff\"}}]}",
      R"({"choices":[{"delta":{"content":"\x"}}]})",
      R"({"choices":[]} x)",
      R"({"choices":[],})",
      R"({"a":01})",
      R"({"a":1.})",
      R"({"a":-})",
      R"({"a":tru})",
      R"({"x":[1,})",
      R"({"usage":{"prompt_tokens":1e2}})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":18446744073709551616}]}}]})",
      "{\"x\":" + std::string(200, '[') + std::string(200, ']') + "}",
      "",
      "null",
  };
  // A refused payload must leave out without any choices, so nothing half-read leaks to the
  // caller.
  for (const std::string& p : unreadable) {
    StreamChunk out;
    EXPECT_FALSE(try_parse_stream_chunk(p, out)) << p;
    EXPECT_TRUE(out.choices.empty()) << p;
  }
}

// What the client gathers from a stream of these payloads.
struct RecordCase {
  const char* name;
  std::vector<std::string> payloads;
  std::string text;
  std::vector<ToolCall> calls;
  std::optional<uint32_t> prompt_tokens;
  std::vector<std::string> fragments;
};

// Wraps a delta object in a chunk with a single choice at index 0.
std::string delta(const std::string& d) { return R"({"choices":[{"index":0,"delta":)" + d + "}]}"; }

TEST_F(GatewayTest, RecordTable) {
  // The cases show the assembly rules: tool-call deltas merge by index and every string part is
  // appended, ids included ("c1" twice gives "c1c1"); a missing index means 0; slots never filled
  // are dropped; one wrong type or duplicate key discards the whole payload, including its
  // content; unreadable payloads are skipped without ending the stream; only choices[0] is read;
  // and the last usage report sets prompt_tokens.
  const std::vector<RecordCase> cases = {
      {"interleaved calls",
       {delta(R"({"tool_calls":[{"index":0,"id":"a","type":"function","function":{"name":"read_file","arguments":""}}]})"),
        delta(R"({"tool_calls":[{"index":1,"id":"b","function":{"name":"bash"}}]})"),
        delta(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"pa"}},{"index":1,"function":{"arguments":"{}"}}]})"),
        delta(R"({"tool_calls":[{"index":0,"function":{"arguments":"th\":1}"}}]})")},
       "",
       {call("a", "read_file", R"({"path":1})"), call("b", "bash", "{}")},
       std::nullopt,
       {}},
      {"missing index goes to slot 0",
       {delta(R"({"tool_calls":[{"id":"x","function":{"name":"grep","arguments":"{}"}}]})")},
       "",
       {call("x", "grep", "{}")},
       std::nullopt,
       {}},
      {"first index 2 leaves empty slots that are dropped",
       {delta(R"({"tool_calls":[{"index":2,"id":"z","function":{"name":"edit"}}]})")},
       "",
       {call("z", "edit", "")},
       std::nullopt,
       {}},
      {"fragments are appended, never replaced",
       {delta(R"({"tool_calls":[{"index":0,"id":"c1","function":{"name":"bash"}}]})"),
        delta(R"({"tool_calls":[{"index":0,"id":"c1","function":{"arguments":"{}"}}]})")},
       "",
       {call("c1c1", "bash", "{}")},
       std::nullopt,
       {}},
      {"nulls are absent values",
       {delta(R"({"content":null,"tool_calls":null})"),
        R"({"choices":[{"index":0,"delta":{"content":"a"}}],"usage":null})",
        delta(R"({"tool_calls":[{"index":0,"id":null,"function":null}]})"),
        R"({"choices":[],"usage":{"prompt_tokens":null}})",
        R"({"choices":[],"usage":{"prompt_tokens":7,"completion_tokens":1.5,"total_tokens":"x"}})"},
       "a",
       {},
       7,
       {"a"}},
      {"wrong types skip the whole payload",
       {delta(R"({"content":5,"tool_calls":[{"index":0,"id":"q","function":{"name":"bash"}}]})"),
        delta(R"({"content":"b","tool_calls":[{"index":"1","function":{"name":"bash"}}]})"),
        delta(R"({"content":"c","tool_calls":[{"index":-1}]})"),
        delta(R"({"content":"d","tool_calls":[{"index":1.5}]})"),
        delta(R"({"content":"e","tool_calls":[{"index":null}]})"),
        delta(R"({"content":"f","tool_calls":{"index":0}})"),
        delta(R"({"content":"g","tool_calls":[{"function":{"name":3}}]})"),
        R"({"choices":{"delta":{"content":"h"}}})",
        R"({"choices":null})",
        R"({"choices":[{"delta":null}]})",
        R"({"choices":[{"delta":{"content":"i"}}],"usage":{"prompt_tokens":4294967296}})",
        R"({"choices":[{"delta":{"content":"j"}}],"usage":{"prompt_tokens":-1}})",
        R"({"choices":[{"delta":{"content":"k"}}],"usage":[]})",
        R"({"choices":[5]})",
        R"([1,2])",
        "not json",
        "",
        delta(R"({"content":"ok"})")},
       "ok",
       {},
       std::nullopt,
       {"ok"}},
      {"a key twice in a record makes the payload unreadable",
       {delta(R"({"content":"a","content":"b"})"),
        R"({"id":"1","id":"2","choices":[{"delta":{"content":"c"}}]})",
        delta(R"({"tool_calls":[{"index":0,"index":0,"function":{"name":"bash"}}]})"),
        R"({"choices":[],"usage":{"prompt_tokens":1,"prompt_tokens":2}})",
        delta(R"({"content":"d"})")},
       "d",
       {},
       std::nullopt,
       {"d"}},
      {"usage-only chunk changes only the count; the last report wins",
       {delta(R"({"content":"x"})"), R"({"choices":[],"usage":{"prompt_tokens":3}})",
        R"({"choices":[],"usage":{"prompt_tokens":11,"completion_tokens":2}})"},
       "x",
       {},
       11,
       {"x"}},
      {"only the first choice counts",
       {R"({"choices":[{"index":1,"delta":{"content":"first"}},{"index":0,"delta":{"content":"second","tool_calls":[{"function":{"name":"bash"}}]}}]})"},
       "first",
       {},
       std::nullopt,
       {"first"}},
      {"empty fragments reach the callback; unknown keys do nothing",
       {delta(R"({"role":"assistant","content":"","refusal":null,"reasoning_content":"思考"})"),
        R"({"error":{"message":"overloaded","code":529}})", delta(R"({"content":"答"})")},
       "答",
       {},
       std::nullopt,
       {"", "答"}},
      {"an index far beyond the slots is refused with its payload",
       {delta(R"({"content":"lost","tool_calls":[{"index":5000,"function":{"name":"bash"}}]})"),
        delta(R"({"tool_calls":[{"index":0,"id":"a","function":{"name":"bash"}},{"index":1030,"function":{"name":"x"}}]})"),
        delta(R"({"tool_calls":[{"index":3,"id":"b","function":{"name":"grep"}}]})")},
       "",
       {call("b", "grep", "")},
       std::nullopt,
       {}},
      {"deltas of one payload cannot walk the bound upwards",
       {delta(R"({"tool_calls":[{"index":0,"id":"a","function":{"name":"bash"}},{"index":1000,"function":{"name":"x"}},{"index":2000,"function":{"name":"y"}}]})"),
        delta(R"({"tool_calls":[{"index":1,"id":"b","function":{"name":"grep"}}]})")},
       "",
       {call("b", "grep", "")},
       std::nullopt,
       {}},
      {"a reply carries at most 1024 calls",
       {delta(R"({"tool_calls":[{"index":1000,"id":"a","function":{"name":"bash"}}]})"),
        delta(R"({"tool_calls":[{"index":1023,"id":"b","function":{"name":"grep"}}]})"),
        delta(R"({"tool_calls":[{"index":1024,"id":"c","function":{"name":"edit"}}]})")},
       "",
       {call("a", "bash", ""), call("b", "grep", "")},
       std::nullopt,
       {}},
      {"[DONE] with a trailing blank is just unreadable",
       {"[DONE] ", delta(R"({"content":"more"})")},
       "more",
       {},
       std::nullopt,
       {"more"}},
  };
  // SCOPED_TRACE puts the case name into any failure, since all cases share one test.
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    SseBuilder b;
    for (const auto& p : c.payloads) b.data(p);
    b.done();
    std::vector<std::string> fragments;
    // ask queues the built stream on the test gateway and sends one request through the fixture
    // client.
    ChatCompletion got = ask(Reply::sse(b.str()), &fragments);
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(got.tool_calls, c.calls);
    EXPECT_EQ(got.prompt_tokens, c.prompt_tokens);
    EXPECT_EQ(fragments, c.fragments);
  }
}

// Because everything arrives in one write, the text "b" and usage(9) after "[DONE]" are already
// read off the socket yet must still be ignored.
TEST_F(GatewayTest, DoneEndsReadingEvenMidChunk) {
  // Everything in one write: the payloads after "[DONE]" never count.
  std::string body = SseBuilder().text("a").done().text("b").usage(9).str();
  ChatCompletion c = ask(Reply::sse(body));
  EXPECT_EQ(c.text, "a");
  EXPECT_EQ(c.prompt_tokens, std::nullopt);
}

TEST_F(GatewayTest, BodyWithoutDataLinesIsNoAnswer) {
  // A gateway that ignored "stream" and sent one whole reply: nothing ended
  // the stream, so nothing of it passes as an answer.
  Reply r = Reply::sse(R"({"id":"x","choices":[{"message":{"content":"hi"}}]})" "\n");
  // The reply is sent with a JSON content type and a plain length instead of chunks, like an
  // endpoint that never streamed.
  r.content_type = "application/json";
  r.chunked = false;
  Error e = ask_error(r);
  EXPECT_EQ(e.message(), "读取流式响应失败");
  EXPECT_EQ(e.kind(), ErrorKind::read);
}

// Crafted replies that walked the index bound: whatever their size, they end
// with at most the capped number of slots.
TEST(StreamAssembler, WalkingIndexesStayBounded) {
  // Indexes step by 1024 (0, 1024, 2048, ...), once all inside one payload and once as 400
  // separate events; only index 0 can be kept, so neither form may build up to 400 slots.
  std::string one_payload = R"({"choices":[{"delta":{"tool_calls":[)";
  std::string many_payloads;
  for (uint64_t i = 0; i < 400; ++i) {
    std::string d = R"({"index":)" + std::to_string(i * 1024) + R"(,"function":{"name":"n"}})";
    one_payload += (i ? "," : "") + d;
    many_payloads += "data: " + delta(R"({"tool_calls":[)" + d + "]}") + "\n\n";
  }
  one_payload += "]}}]}";
  for (const std::string& body : {"data: " + one_payload + "\n\n", many_payloads}) {
    // StreamAssembler is fed raw event-stream bytes with no callback, and finish() hands back the
    // completion, so no network is involved.
    StreamAssembler a;
    a.feed(body, nullptr);
    ChatCompletion c = a.finish();
    EXPECT_LE(c.tool_calls.size(), 1u);
  }
}

// finished() becomes true only on a chunk whose finish_reason is a string; content and an explicit
// null finish_reason leave it false.
TEST(StreamAssembler, FinishReasonMarksTheReplyWhole) {
  StreamAssembler a;
  a.feed(SseBuilder().text("a").str(), nullptr);
  EXPECT_FALSE(a.finished());
  a.feed("data: {\"choices\":[{\"delta\":{},\"finish_reason\":null}]}\n\n", nullptr);
  EXPECT_FALSE(a.finished());
  a.feed(SseBuilder().finish("tool_calls").str(), nullptr);
  EXPECT_TRUE(a.finished());
}

TEST(SseFeed, LineOverTheCapFailsWhetherFinishedOrNot) {
  // One byte over kMaxSseLineBytes, sent whole or in pieces, with or without a line end, and with
  // or without the "data:" prefix.
  const std::string big(kMaxSseLineBytes + 1, 'x');
  for (const std::vector<std::string>& pieces :
       {std::vector<std::string>{big}, std::vector<std::string>{"data: ", big},
        std::vector<std::string>{"data: " + big + "\n"}, std::vector<std::string>{"da", "ta: " + big + "\n"}}) {
    std::string buffer;
    try {
      for (const std::string& p : pieces) sse_feed(buffer, p);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "读取流式响应失败");
      EXPECT_EQ(e.kind(), ErrorKind::read);
    }
    // Even after the error, the buffer must not hold more than the cap.
    EXPECT_LE(buffer.size(), kMaxSseLineBytes);
  }
  // A line of exactly the cap is still read.
  std::string buffer;
  // "data: " is six bytes, so this line is exactly kMaxSseLineBytes long before its line feed.
  auto out = sse_feed(buffer, "data: " + std::string(kMaxSseLineBytes - 6, 'y') + "\n");
  ASSERT_EQ(out.size(), 1u);
}

TEST_F(GatewayTest, CleanEndWithoutDoneIsASuccess) {
  // A complete last event without "[DONE]" keeps what was gathered; a stray
  // unfinished line that is no data line is dropped.
  ChatCompletion c = ask(Reply::sse(SseBuilder().text("a").finish().usage(5).raw(": bye").str()));
  // finish() marks the reply whole, so the usage of 5 sent after it is still kept, and the
  // unfinished ": bye" comment is dropped without an error.
  EXPECT_EQ(c.text, "a");
  EXPECT_EQ(c.prompt_tokens, 5u);
  // A final "[DONE]" without its line feed is no cut.
  for (const char* end : {"data: [DONE]", "data: [DONE]\r"}) {
    // Each stream ends right after a finish chunk, so the reply counts as whole even though its
    // last line never ends; "\r" on its own does not end that line.
    c = ask(Reply::sse(SseBuilder().text("b").finish().str() + end));
    EXPECT_EQ(c.text, "b") << end;
  }
}

}  // namespace
}  // namespace kiv::test
