// A scripted chat-completions server for tests, on a real loopback socket.
//
// In-process use (GoogleTest):
//
//   kiv::test::TestGateway gw;                       // 127.0.0.1, ephemeral port
//   gw.enqueue(Reply::text("你好"));                  // next request gets this stream
//   gw.enqueue(Reply::tool_calls({{"call_1", "bash", R"({"command":"ls"})"}}));
//   gw.enqueue(Reply::error(401, R"({"error":"bad key"})"));
//   gw.add_rule("请总结", Reply::text("摘要……"));     // last user message starts
//                                                     // with "请总结": takes the
//                                                     // rule's next reply first
//   auto gateway = kiv::gateway_new(gw.base_url(), std::nullopt);  // ".../v1"
//   ...
//   gw.requests()            // every request: method, target, headers, raw body
//   gw.requests()[0].json()  // the body parsed
//
// A request that no rule and no queued reply answers gets status 500 and the
// body "test gateway: no reply scripted", so a test fails loudly instead of
// hanging. The server stops in its destructor, and by itself once
// `lifetime` (default two minutes) passed without a request: a backstop for
// a test that never stops it, not a limit a test may run into.
//
// Streams are built with SseBuilder (text and tool-call deltas, usage,
// finish reason, raw data/comment/event/id lines, "[DONE]", LF or CRLF) and
// wrapped in a Reply, whose fields control delivery: split writes at byte
// offsets or byte by byte, delays, a hang before the response head, holding
// the socket open after the body, cutting the body off mid-chunk.
//
// The server also works as an HTTP proxy target: a request in absolute form
// ("POST http://host/v1/chat/completions") is answered like any other, and
// its target is recorded as sent, so a test can see that it went through.
//
// Command-line use for end-to-end runs: the kiv_test_gateway program (its
// path is KIV_TEST_GATEWAY in the tests) takes
//   --script FILE   a JSON file: {"replies": [REPLY...], "rules": [RULE...]}
//   --record FILE   appends one JSON line per request received
//   --lifetime SECS stops by itself after this long without a request
//                   (default 60)
// prints its port on stdout as one line and serves until its lifetime ends,
// it gets SIGTERM or SIGINT, or the process that started it ends. REPLY objects (see reply_from_json):
//   {"text": "...", "tool_calls": [{"id","name","arguments"}...],
//    "prompt_tokens": 12, "finish_reason": "stop"}
//   {"status": 500, "body": "..."}          an error reply
//   {"sse": "data: ...\n\n"}                 a raw event-stream body
//   delivery keys: "crlf", "byte_by_byte", "split_at": [offsets],
//   "delay_ms" (before the head), "write_delay_ms" (between writes),
//   "hang" (never answer), "hold_open", "cut_at" (body bytes then close)
// RULE objects: {"last_user_prefix": "...", "reply": REPLY, "repeat": false}.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace kiv::test {

// Builds an event-stream body of chat-completion chunks.
class SseBuilder {
 public:
  explicit SseBuilder(bool crlf = false) : eol_(crlf ? "\r\n" : "\n") {}

  // One content delta.
  SseBuilder& text(std::string_view fragment);
  // One tool-call delta; absent parts are left out of the payload.
  SseBuilder& tool_delta(uint64_t index, std::optional<std::string> id,
                         std::optional<std::string> name,
                         std::optional<std::string> arguments);
  // A whole tool call in one delta.
  SseBuilder& tool_call(uint64_t index, std::string id, std::string name,
                        std::string arguments);
  // A chunk with an empty "choices" list and a usage object.
  SseBuilder& usage(uint32_t prompt_tokens, uint32_t completion_tokens = 1);
  // A chunk with an empty delta and a finish reason.
  SseBuilder& finish(std::string_view reason = "stop");
  // A "data:" line with this payload, then the blank line.
  SseBuilder& data(std::string_view payload);
  // Any raw line (comment, "event: x", "id: 3", a blank line ...), then EOL.
  SseBuilder& line(std::string_view raw);
  // Raw bytes, no line end added.
  SseBuilder& raw(std::string_view bytes);
  SseBuilder& done();

  const std::string& str() const { return out_; }

 private:
  SseBuilder& chunk(const nlohmann::json& delta);
  std::string eol_;
  std::string out_;
};

struct ScriptedCall {
  std::string id;
  std::string name;
  std::string arguments;
};

// One scripted answer and how it is delivered.
struct Reply {
  int status = 200;
  std::string content_type = "text/event-stream";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers

  // Delivery of the body.
  bool chunked = true;                  // else Content-Length (or close when cut)
  std::vector<size_t> split_at;         // write boundaries (body offsets)
  bool byte_by_byte = false;            // one write per byte
  std::chrono::milliseconds delay_before_head{0};
  std::chrono::milliseconds write_delay{0};  // between writes
  bool hang = false;        // read the request, never answer (until stop)
  bool hold_open = false;   // after the body, keep the socket open (chunked, no end mark)
  std::optional<size_t> cut_at;  // send this many body bytes, then close
  // Runs on the server before every write of the body but the first: a
  // test holds the rest of a reply back until it has seen the first part.
  std::function<void()> between_writes;

  // A full stream: the text as one delta (when not empty), the calls, a
  // finish reason, a usage chunk and "[DONE]".
  static Reply text(std::string_view text, uint32_t prompt_tokens = 10);
  static Reply tool_calls(const std::vector<ScriptedCall>& calls,
                          std::string_view text = {}, uint32_t prompt_tokens = 10);
  static Reply sse(std::string body);
  static Reply error(int status, std::string body,
                     std::string content_type = "application/json");
  // A plain download: the body with a Content-Length, no event stream.
  static Reply plain(std::string body, int status = 200,
                     std::string content_type = "text/plain");
};

// A reply described in JSON (the command-line script format above).
Reply reply_from_json(const nlohmann::json& spec);

struct RecordedRequest {
  std::string method;
  std::string target;   // as sent: origin form, or absolute form via a proxy
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent
  std::string body;     // raw bytes
  uint64_t connection = 0;  // which accepted connection carried it (1, 2, ...)

  // The first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
  nlohmann::json json() const;  // the body parsed (throws when it is not JSON)
  // The content of the last "user" message of the body, or "".
  std::string last_user_text() const;
  nlohmann::json to_record() const;  // the JSONL record
};

class TestGateway {
 public:
  explicit TestGateway(std::chrono::seconds lifetime = std::chrono::seconds(120));
  ~TestGateway();
  TestGateway(const TestGateway&) = delete;
  TestGateway& operator=(const TestGateway&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT/v1"
  std::string base_url() const;
  // "http://127.0.0.1:PORT"
  std::string origin() const;

  void enqueue(Reply reply);
  // A request whose last user message starts with `prefix` takes the rule's
  // next reply (or the same reply every time with `repeat`) before the queue.
  void add_rule(std::string prefix, Reply reply, bool repeat = false);
  void add_rule(std::function<bool(const RecordedRequest&)> match, Reply reply,
                bool repeat = false);
  // Answers every request with this method and target (as sent, such as
  // "/dl/stable.txt") with `reply`, before rules added later and the queue.
  void route(std::string method, std::string target, Reply reply);
  // How many requests asked for this target.
  size_t requests_for(std::string_view target) const;

  std::vector<RecordedRequest> requests() const;
  size_t request_count() const;
  size_t pending_replies() const;  // queued replies not yet used
  // Waits until at least `n` requests were received (false on time-out).
  bool wait_for_requests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(120));
  // Every request is also appended to this file as one JSON line.
  void record_to(std::string path);

  // Stops serving and closes every connection; called by the destructor.
  void stop();
  // Blocks until the lifetime ran out or stop() was called.
  void wait();

 private:
  struct Rule {
    std::function<bool(const RecordedRequest&)> match;
    std::deque<Reply> replies;
    bool repeat = false;
  };
  struct Conn;

  void accept_loop();
  void serve(std::shared_ptr<Conn> conn, uint64_t id);
  Reply pick_reply(const RecordedRequest& request);
  bool send_reply(int fd, const Reply& reply);
  bool wait_for_close(int fd);
  bool sleep_for(std::chrono::milliseconds d);  // false when stopping
  bool stopping() const;
  bool idle_too_long() const;

  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::chrono::seconds lifetime_;
  std::chrono::steady_clock::time_point deadline_;  // guarded by mu_

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::deque<Reply> queue_;
  std::vector<Rule> rules_;
  std::vector<RecordedRequest> requests_;
  std::string record_path_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace kiv::test
