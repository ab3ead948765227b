// The transcription request and reply against a real HTTP server on
// loopback, the configured-endpoint connection, and the voice flow with a
// fake capture backend.

#include <gtest/gtest.h>

#include <cstdio>

#include "base/base64.h"
#include "base/error.h"
#include "fake_capture.h"
#include "support/test_gateway.h"
#include "support/test_support.h"
#include "voice/capture.h"
#include "voice/engine.h"
#include "voice/transcribe.h"
#include "voice/voice.h"

namespace kiv {
namespace {

using test::EnvGuard;
using test::FakeCapture;
using test::Reply;
using test::TestGateway;

// Reply::error builds every canned reply, successes included; the arguments alone set the status
// and content type.
Reply json_reply(int status, std::string body, std::string type = "application/json") {
  return Reply::error(status, std::move(body), std::move(type));
}

// Wraps content as choices[0].message.content, the place transcribe reads its text from.
Reply content_reply(const nlohmann::json& content) {
  return json_reply(200, nlohmann::json{{"choices", {{{"message", {{"content", content}}}}}}}.dump());
}

// The expected base64 of the 44-byte WAV that encode_wav gives for no samples.
constexpr const char* kEmptyWavBase64 = "UklGRiQAAABXQVZFZm10IBAAAAABAAEAgD4AAAB9AAACABAAZGF0YQAAAAA=";

TEST(Base64, StandardVectors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="}};
  // The last case checks that the standard alphabet is used, with '+' and '/', rather than the
  // URL-safe one.
  for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(in), out) << in;
}

TEST(Transcribe, RequestBytesOnTheWire) {
  const std::string wav = encode_wav(nullptr, 0);
  ASSERT_EQ(wav.size(), 44u);
  // Terms are appended to the prompt only when they are not blank. Outer spaces and tabs are cut
  // and inner spaces kept.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "请转写这段语音。"},
      {"  \n ", "请转写这段语音。"},
      {" 砚码 KivCode\t", "请转写这段语音。可能出现的术语:砚码 KivCode"},
  };
  for (const auto& [terms, prompt] : cases) {
    // A fresh gateway per case makes request_count count just this call.
    TestGateway gw;
    gw.enqueue(content_reply("<asr_text>好的"));
    EXPECT_EQ(transcribe(stt_client_new(gw.origin()), wav, terms), "好的");
    ASSERT_EQ(gw.request_count(), 1u);
    const auto req = gw.requests()[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/v1/chat/completions");
    EXPECT_EQ(req.header("content-type"), "application/json");
    EXPECT_FALSE(req.header("authorization"));
    // Keys are in sorted order with no spaces, so both field order and formatting are pinned byte
    // for byte.
    EXPECT_EQ(req.body, std::string(R"({"messages":[{"content":[{"input_audio":{"data":")") + kEmptyWavBase64 +
                            R"(","format":"wav"},"type":"input_audio"},{"text":")" + prompt +
                            R"(","type":"text"}],"role":"user"}],"model":"qwen3-asr","temperature":0})");
    // The same text as a JSON writer gives for the object.
    EXPECT_EQ(req.body, req.json().dump());
  }
}

TEST(Transcribe, ReplyTable) {
  // An empty chain means the case must succeed with text; otherwise the call must throw exactly
  // that chain.
  struct Case {
    const char* name;
    Reply reply;
    std::string text;                 // when no error
    std::vector<std::string> chain;   // the error, else empty
  };
  const std::string html = "<html><body>\x1b[31mloading</body></html>";
  // Tracing the cases shows that cleaning trims whitespace, strips trailing full stops of both
  // widths, then trims again without a second round of stops. So "好. ." ends as "好.", and only
  // text after the first marker is kept. A null body, empty choices, array content or a missing
  // message each give empty text, not an error.
  const std::vector<Case> cases = {
      {"marker then a sentence", content_reply("<asr_text>打开 main.rs。"), "打开 main.rs", {}},
      {"marker twice", content_reply("lang<asr_text>a<asr_text>b"), "a<asr_text>b", {}},
      {"no marker, full stops", content_reply("  列出文件.。 \n"), "列出文件", {}},
      {"full stop, space, full stop", content_reply("好. ."), "好.", {}},
      {"only full stops", content_reply(".。.。"), "", {}},
      {"null", json_reply(200, "null"), "", {}},
      {"empty choices", json_reply(200, R"({"choices":[]})"), "", {}},
      {"content an array", content_reply(nlohmann::json::array({"x"})), "", {}},
      {"no message", json_reply(200, R"({"choices":[{}]})"), "", {}},
      {"503 with HTML", json_reply(503, html, "text/html"), "",
       {"语音引擎返回 503 Service Unavailable: <html><body>\\x1b[31mloading</body></html>"}},
      {"599", json_reply(599, "odd"), "", {"语音引擎返回 599 <unknown status code>: odd"}},
      {"not JSON", json_reply(200, "<asr_text>hi"), "", {"引擎响应不是 JSON"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestGateway gw;
    gw.enqueue(c.reply);
    try {
      std::string text = transcribe(stt_client_new(gw.origin()), encode_wav(nullptr, 0), "");
      EXPECT_TRUE(c.chain.empty()) << text;
      EXPECT_EQ(text, c.text);
    } catch (const Error& e) {
      ASSERT_FALSE(c.chain.empty()) << e.full_text();
      // The reason of a parse failure is the parser's own text.
      EXPECT_EQ(e.chain().front(), c.chain.front());
      // The second link of a parse failure comes from the JSON parser, so only the first link and
      // the length are checked.
      if (c.chain.front() == "引擎响应不是 JSON") {
        EXPECT_EQ(e.chain().size(), 2u);
      } else {
        EXPECT_EQ(e.chain(), c.chain);
      }
    }
  }
}

TEST(Transcribe, TimeOutAndRefusedConnection) {
  TestGateway gw;
  // A hanging reply never answers, so the 300 ms limit fires and the error kind is timed_out.
  Reply hang;
  hang.hang = true;
  gw.enqueue(hang);
  try {
    transcribe(stt_client_new(gw.origin()), encode_wav(nullptr, 0), "", std::chrono::milliseconds(300));
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "请求语音引擎失败");
    EXPECT_EQ(e.kind(), ErrorKind::timed_out);
  }
  try {
    // Loopback port 1 refuses the connection; the chain holds the message and its cause.
    transcribe(stt_client_new("http://127.0.0.1:1"), encode_wav(nullptr, 0), "");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "请求语音引擎失败");
    EXPECT_EQ(e.chain().size(), 2u);
  }
}

TEST(Transcribe, OversizedReplyIsRefused) {
  TestGateway gw;
  // 17 << 20 bytes of content passes the 16 << 20 = 16777216 byte limit. The reply is refused
  // while being read and surfaces as a not-JSON error whose cause names the limit.
  gw.enqueue(content_reply(std::string(17 << 20, 'a')));
  try {
    transcribe(stt_client_new(gw.origin()), encode_wav(nullptr, 0), "");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), (std::vector<std::string>{"引擎响应不是 JSON", "响应超过 16777216 字节"}));
  }
}

TEST(Transcribe, ProxyVariablesDoNotReachLoopback) {
  TestGateway gw;
  // A rule that matches every request answers both the health probe and the transcription.
  gw.add_rule([](const test::RecordedRequest&) { return true; }, content_reply("<asr_text>好"), true);
  std::vector<std::unique_ptr<EnvGuard>> env;
  // Every proxy variable points at a dead port and no_proxy is unset, so any request sent through
  // a proxy would fail.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
    env.push_back(std::make_unique<EnvGuard>(name, "http://127.0.0.1:1"));
  for (const char* name : {"no_proxy", "NO_PROXY"}) env.push_back(std::make_unique<EnvGuard>(name, std::nullopt));
  const SttClient client = stt_client_new(gw.origin());
  EXPECT_TRUE(voice_engine_health(client));
  EXPECT_EQ(transcribe(client, encode_wav(nullptr, 0), ""), "好");
  ASSERT_EQ(gw.request_count(), 2u);
  EXPECT_EQ(gw.requests()[0].target, "/health");  // origin form: not sent through a proxy
}

TEST(Transcribe, UserNoProxyEntriesStayBesideLoopback) {
  struct Case {
    std::optional<std::string> lower, upper;
    std::string want;
  };
  const std::string loopback = kLoopbackNoProxy;
  // A lowercase no_proxy that is set and non-empty wins over NO_PROXY. An empty one falls through
  // to the uppercase value, which is trimmed. "*" is returned alone, with no loopback entries
  // added.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, loopback},
      {std::nullopt, "stt.corp.example,10.0.0.0/8", loopback + ",stt.corp.example,10.0.0.0/8"},
      {"stt.lan", "ignored.example", loopback + ",stt.lan"},
      {"", " stt.lan ", loopback + ",stt.lan"},
      {std::nullopt, "*", "*"},
  };
  for (const Case& c : cases) {
    EnvGuard lower("no_proxy", c.lower);
    EnvGuard upper("NO_PROXY", c.upper);
    EXPECT_EQ(voice_no_proxy(), c.want) << c.want;
  }
}

TEST(ParseAsrOutput, Cleaning) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<asr_text>你好。", "你好"}, {"  plain text.  ", "plain text"}, {"a<asr_text>", ""},
      {"<asr_text> 好 。", "好"}, {"。.。", ""}, {"", ""}};
  for (const auto& [in, out] : cases) EXPECT_EQ(parse_asr_output(in), out) << in;
}

// ------------------------------------------------------------ connecting

TEST(Connect, ConfiguredEndpoint) {
  test::TempDir data;
  EnvGuard xdg("XDG_DATA_HOME", data.path().string());
  // Lines starting with # and blank lines are dropped, CR is removed, each line is trimmed, and
  // the rest are joined by single spaces.
  test::write_file(data / "kiv" / "terms.txt", "# 术语\r\n\n  砚码  \r\nKivCode\n");
  TestGateway gw;
  gw.enqueue(json_reply(200, "{}"));
  // Trailing slashes are cut from the endpoint, so origin + "//" becomes the origin. A child of -1
  // means no engine process was started.
  VoiceEngine engine = connect_voice_engine(gw.origin() + "//");
  EXPECT_EQ(engine.client().base_url, gw.origin());
  EXPECT_EQ(engine.child(), -1);
  EXPECT_EQ(engine.terms(), "砚码 KivCode");
  ASSERT_EQ(gw.request_count(), 1u);
  EXPECT_EQ(gw.requests()[0].method, "GET");
  EXPECT_EQ(gw.requests()[0].target, "/health");

  struct Case {
    std::string endpoint;
    std::string message;
  };
  // Only the first case reaches the gateway, which gives a total of 2. The control byte in the
  // third endpoint is escaped in the message.
  gw.enqueue(json_reply(503, "loading"));
  for (const Case& c : std::vector<Case>{{gw.origin() + "/", "配置的语音端点 " + gw.origin() + "/ 无法连通"},
                                         {"", "配置的语音端点  无法连通"},
                                         {"http://127.0.0.1:1/x\x1b", "配置的语音端点 http://127.0.0.1:1/x\\x1b 无法连通"}}) {
    try {
      connect_voice_engine(c.endpoint);
      ADD_FAILURE() << "no error for " << c.endpoint;
    } catch (const Error& e) {
      EXPECT_EQ(e.chain(), std::vector<std::string>{c.message});
    }
  }
  EXPECT_EQ(gw.request_count(), 2u);
}

TEST(Connect, TermsFileCases) {
  test::TempDir data;
  EnvGuard xdg("XDG_DATA_HOME", data.path().string());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"# only\n\n   \n#x\n", ""}, {"a\xff\n", ""}, {"one\ntwo", "one two"}, {"\tx y \r\n", "x y"}};
  for (const auto& [file, terms] : cases) {
    test::write_file(data / "kiv" / "terms.txt", file);
    EXPECT_EQ(load_voice_terms(), terms);
  }
}

TEST(Connect, DataFolder) {
  test::TempHome home;
  {
    // A relative XDG_DATA_HOME is ignored in favour of ~/.local/share, since the XDG base
    // directory rules accept only absolute paths.
    EnvGuard xdg("XDG_DATA_HOME", "relative/dir");
    EXPECT_EQ(voice_data_dir(), home.path() / ".local" / "share" / "kiv");
  }
  EnvGuard xdg("XDG_DATA_HOME", "/srv/data");
  EXPECT_EQ(voice_data_dir(), std::filesystem::path("/srv/data/kiv"));
}

TEST(Connect, NothingFound) {
  test::TempDir data;
  EnvGuard xdg("XDG_DATA_HOME", data.path().string());
  EngineOptions options;
  // With no endpoint passed and the default one refusing, the full text is the install hint alone,
  // with no cause appended.
  options.default_endpoint = "http://127.0.0.1:1";
  try {
    connect_voice_engine(std::nullopt, options);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.full_text(),
              "未找到本地语音引擎。安装维洛语音输入(voice.kiv.example)后即可共享其引擎,或在 ~/.kiv/config.toml "
              "配置 [voice] endpoint。");
  }
}

TEST(Hosts, Loopback) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://127.0.0.1:8765", true},   {"http://127.9.8.7", true},        {"http://localhost:1/x", true},
      {"http://LOCALHOST.", true},        {"http://[::1]:8765", true},      {"http://u:p@127.0.0.1:2", true},
      {"http://10.0.0.2:8765", false},    {"https://asr.example.com", false}, {"http://128.0.0.1", false},
      {"http://127.0.0.1.example.com", false}, {"", false}};
  for (const auto& [url, loopback] : cases) EXPECT_EQ(is_loopback_host(url_host(url)), loopback) << url;
  EXPECT_EQ(url_host("https://user:pw@asr.example.com:9000/v1"), "asr.example.com");
}

// ------------------------------------------------------------ the flow

struct Flow {
  TestGateway gw;
  std::optional<VoiceEngine> slot;
  std::string typed;
  std::string out;

  // The slot starts connected to the gateway, so run_voice_input neither connects nor probes
  // health.
  Flow() { slot.emplace(stt_client_new(gw.origin()), EngineProcess(), ""); }

  // An empty answer reads from /dev/null, which gives end of input at once. The memstream buffer
  // is only complete after fclose, so out is assigned after closing on both the normal and the
  // throwing path.
  std::optional<std::string> run(FakeCapture& capture) {
    std::FILE* in = typed.empty() ? std::fopen("/dev/null", "r") : ::fmemopen(typed.data(), typed.size(), "r");
    char* buf = nullptr;
    size_t len = 0;
    std::FILE* o = ::open_memstream(&buf, &len);
    VoiceIo io;
    io.in = in;
    io.out = o;
    io.capture = &capture;
    std::optional<std::string> result;
    try {
      result = run_voice_input(std::nullopt, slot, io);
    } catch (...) {
      std::fclose(in);
      std::fclose(o);
      out.assign(buf, len);
      std::free(buf);
      throw;
    }
    std::fclose(in);
    std::fclose(o);
    out.assign(buf, len);
    std::free(buf);
    return result;
  }
};

// Mono 16000 Hz at amplitude 0.1; for example, 2.3 s gives 36800 samples, which the status line
// shows as "2.3s".
FakeCapture seconds_of(double seconds) {
  return FakeCapture::with(16000, 1, std::vector<float>(static_cast<size_t>(seconds * 16000), 0.1f));
}

TEST(Flow, AnswersTable) {
  // The first line ends the recording and the second answers the prompt. y, yes or 是, in any case
  // and with outer spaces, confirm; any other answer, a blank line or end of input declines.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"\nY\n", true},   {"\n yes \n", true}, {"\nYES\n", true}, {"\n是\n", true}, {"\nn\n", false},
      {"\nno\n", false}, {"\n\n", false},     {"\n好\n", false}, {"\n", false},    {"", false}};
  for (const auto& [typed, runs] : cases) {
    SCOPED_TRACE(typed);
    Flow f;
    f.gw.enqueue(content_reply("<asr_text>看看 @src/main.rs。"));
    f.typed = typed;
    auto capture = seconds_of(2.3);
    std::optional<std::string> task = f.run(capture);
    EXPECT_EQ(task.has_value(), runs);
    if (task) {
      EXPECT_EQ(*task, "看看 @src/main.rs");
    }
    // The transcribing note is wiped by \r\x1b[K before the transcript is printed.
    std::string expected =
        "🎤 \x1b[33m录音中……说完按回车\x1b[0m \x1b[2m(转写中……2.3s 音频,不出本机)\x1b[0m\r\x1b[K📝 看看 "
        "@src/main.rs\n执行该指令? [y]执行 [N]放弃 › ";
    if (!runs) expected += "\x1b[2m(已放弃;文本留在屏幕上,可复制修改后手动输入)\x1b[0m\n";
    EXPECT_EQ(f.out, expected);
  }
}

TEST(Flow, TranscriptShownEscapedAndReturnedUnchanged) {
  Flow f;
  // The transcript holds an OSC sequence: it is shown with its control bytes escaped but returned
  // raw. The first typed line only ends the recording and is never sent.
  f.gw.enqueue(content_reply("<asr_text>rm\x1b]0;x\x07 -rf"));
  f.typed = "ignored words\ny\n";
  auto capture = seconds_of(1.0);
  EXPECT_EQ(f.run(capture), "rm\x1b]0;x\x07 -rf");
  EXPECT_NE(f.out.find("📝 rm\\x1b]0;x\\x07 -rf\n"), std::string::npos) << f.out;
  ASSERT_EQ(f.gw.request_count(), 1u);  // no health probe: the slot was connected
  EXPECT_EQ(f.gw.requests()[0].body.find("ignored"), std::string::npos);
}

TEST(Flow, ShortEmptyAndFailingRecordings) {
  {
    Flow f;
    f.typed = "\n";
    // 0.39 s is too short, so nothing is sent, while 0.5 s in the next block is accepted. The slot
    // survives.
    auto capture = seconds_of(0.39);
    EXPECT_EQ(f.run(capture), std::nullopt);
    EXPECT_EQ(f.out, "🎤 \x1b[33m录音中……说完按回车\x1b[0m \x1b[2m(录音太短,已放弃)\x1b[0m\n");
    EXPECT_EQ(f.gw.request_count(), 0u);
    EXPECT_TRUE(f.slot);
  }
  {
    Flow f;
    // A lone full stop cleans to empty, so nothing is offered to run.
    f.gw.enqueue(content_reply("。"));
    f.typed = "\n";
    auto capture = seconds_of(0.5);
    EXPECT_EQ(f.run(capture), std::nullopt);
    EXPECT_TRUE(f.out.ends_with("\r\x1b[K📝 \n")) << f.out;
  }
  {
    Flow f;
    f.typed = "\n";
    FakeCapture capture = seconds_of(1);
    // With no blocks no callback fires and the flow throws. The slot stays filled after that
    // error.
    capture.blocks.clear();
    EXPECT_THROW(
        try { f.run(capture); } catch (const Error& e) {
          EXPECT_EQ(e.full_text(), "没有采集到音频");
          throw;
        },
        Error);
    EXPECT_TRUE(f.slot);
  }
}

TEST(Flow, RemoteEngineIsNamedInTheNote) {
  Flow f;
  // 0.0.0.0 is not a loopback address; connecting to it fails at once here.
  f.slot.emplace(stt_client_new("http://0.0.0.0:1"), EngineProcess(), "");
  f.typed = "\n";
  auto capture = seconds_of(1.0);
  EXPECT_THROW(f.run(capture), Error);
  // For a non-loopback engine the note names its host instead of saying the audio stays local.
  EXPECT_TRUE(f.out.ends_with("\x1b[2m(转写中……1.0s 音频,发往 0.0.0.0)\x1b[0m")) << f.out;
}

TEST(Flow, FailedConnectLeavesTheSlotEmpty) {
  // An empty slot and a refusing endpoint: the connecting notice is printed, the error is thrown
  // before any recording, and the slot stays empty.
  std::optional<VoiceEngine> slot;
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* o = ::open_memstream(&buf, &len);
  VoiceIo io;
  io.out = o;
  FakeCapture capture = seconds_of(1);
  io.capture = &capture;
  EXPECT_THROW(run_voice_input(std::string("http://127.0.0.1:1"), slot, io), Error);
  std::fclose(o);
  EXPECT_EQ(std::string(buf, len), "\x1b[2m(正在连接本地语音引擎……)\x1b[0m\n");
  std::free(buf);
  EXPECT_FALSE(slot);
}

}  // namespace
}  // namespace kiv
