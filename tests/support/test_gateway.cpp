/*
 * Serves scripted HTTP/1.1 replies on a loopback port so tests can stand in for a chat-completion
 * streaming server. SseBuilder assembles server-sent-event bodies, Reply pairs a body with
 * delivery quirks (splits, delays, cuts, hangs), and reply_from_json builds one from a JSON spec.
 * TestGateway's acceptor thread accepts connections and starts one serve thread for each. serve
 * parses each request, takes a reply from pick_reply (rules first, then the queue), records the
 * request under mu_ and writes the reply with send_reply. Every blocking wait also polls the wake
 * pipe, which stop() makes readable, so all threads notice shutdown within one poll timeout.
 */
#include "support/test_gateway.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace kiv::test {

using ojson = nlohmann::ordered_json;

// ---------------------------------------------------------------- SseBuilder

SseBuilder& SseBuilder::chunk(const nlohmann::json& delta) {
  // Every chunk carries the same fixed id, timestamp and model; only the choices differ between
  // chunks.
  ojson c = {{"id", "chatcmpl-test"},
             {"object", "chat.completion.chunk"},
             {"created", 1700000000},
             {"model", "test-model"},
             {"choices", ojson::array({ojson{{"index", 0}, {"delta", delta}, {"finish_reason", nullptr}}})}};
  // The replace handler turns invalid UTF-8 in a fragment into U+FFFD instead of throwing, so
  // tests can stream broken text.
  return data(c.dump(-1, ' ', false, ojson::error_handler_t::replace));
}

SseBuilder& SseBuilder::text(std::string_view fragment) {
  return chunk({{"content", std::string(fragment)}});
}

// Each optional part is emitted only when given, so one call can be streamed as several deltas
// sharing an index: for example, first id and name, then argument fragments alone.
SseBuilder& SseBuilder::tool_delta(uint64_t index, std::optional<std::string> id,
                                   std::optional<std::string> name,
                                   std::optional<std::string> arguments) {
  nlohmann::json call = {{"index", index}};
  if (id) {
    call["id"] = *id;
    // The type goes with the id, so it appears only in the delta that opens the call.
    call["type"] = "function";
  }
  if (name || arguments) {
    nlohmann::json fn = nlohmann::json::object();
    if (name) fn["name"] = *name;
    if (arguments) fn["arguments"] = *arguments;
    call["function"] = fn;
  }
  return chunk({{"tool_calls", nlohmann::json::array({call})}});
}

// Sends the whole call (id, name and arguments) in a single delta.
SseBuilder& SseBuilder::tool_call(uint64_t index, std::string id, std::string name,
                                  std::string arguments) {
  return tool_delta(index, std::move(id), std::move(name), std::move(arguments));
}

SseBuilder& SseBuilder::usage(uint32_t prompt_tokens, uint32_t completion_tokens) {
  // A usage chunk has an empty choices array; the total is widened to 64 bits before adding, so
  // two counts near the uint32_t maximum cannot wrap.
  ojson c = {{"id", "chatcmpl-test"},
             {"object", "chat.completion.chunk"},
             {"created", 1700000000},
             {"model", "test-model"},
             {"choices", ojson::array()},
             {"usage",
              {{"prompt_tokens", prompt_tokens},
               {"completion_tokens", completion_tokens},
               {"total_tokens", uint64_t(prompt_tokens) + completion_tokens}}}};
  return data(c.dump());
}

// The finishing chunk has an empty delta and only sets finish_reason.
SseBuilder& SseBuilder::finish(std::string_view reason) {
  ojson c = {{"id", "chatcmpl-test"},
             {"object", "chat.completion.chunk"},
             {"created", 1700000000},
             {"model", "test-model"},
             {"choices", ojson::array({ojson{{"index", 0}, {"delta", ojson::object()},
                                             {"finish_reason", std::string(reason)}}})}};
  return data(c.dump());
}

// Each event is one data line closed by a blank line; eol_ comes from the builder's constructor
// (reply_from_json passes its crlf flag), so both line endings can be tested.
SseBuilder& SseBuilder::data(std::string_view payload) {
  out_ += "data: ";
  out_ += payload;
  out_ += eol_;
  out_ += eol_;
  return *this;
}

// Adds one line without the blank line that ends an event, for comments, extra fields or malformed
// streams.
SseBuilder& SseBuilder::line(std::string_view raw_line) {
  out_ += raw_line;
  out_ += eol_;
  return *this;
}

// Appends bytes with no line ending at all.
SseBuilder& SseBuilder::raw(std::string_view bytes) {
  out_ += bytes;
  return *this;
}

// The terminating sentinel is an ordinary data event.
SseBuilder& SseBuilder::done() { return data("[DONE]"); }

// --------------------------------------------------------------------- Reply

Reply Reply::text(std::string_view text, uint32_t prompt_tokens) {
  SseBuilder b;
  // An empty text sends no content chunk; the stream is then only finish, usage and the sentinel,
  // in that order.
  if (!text.empty()) b.text(text);
  b.finish("stop").usage(prompt_tokens).done();
  return sse(b.str());
}

Reply Reply::tool_calls(const std::vector<ScriptedCall>& calls, std::string_view text,
                        uint32_t prompt_tokens) {
  SseBuilder b;
  if (!text.empty()) b.text(text);
  // Call indices run 0, 1, 2… in vector order, and each call goes out whole in one delta.
  for (size_t i = 0; i < calls.size(); ++i) b.tool_call(i, calls[i].id, calls[i].name, calls[i].arguments);
  b.finish("tool_calls").usage(prompt_tokens).done();
  return sse(b.str());
}

// Only the body is set; status, content type and chunking keep Reply's defaults.
Reply Reply::sse(std::string body) {
  Reply r;
  r.body = std::move(body);
  return r;
}

Reply Reply::error(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  // Error bodies are sent with a content-length instead of chunked.
  r.chunked = false;
  return r;
}

// Same as error with the status moved after the body, so the status can take its default.
Reply Reply::plain(std::string body, int status, std::string content_type) {
  return error(status, std::move(body), std::move(content_type));
}

// The body is chosen by the first key present: "sse" (raw), a status other than 200 (error with
// "body"), "body" (raw, streamed like sse), otherwise built from "text" and "tool_calls". The
// delivery keys below are then applied to whichever reply was chosen.
Reply reply_from_json(const nlohmann::json& spec) {
  Reply r;
  bool crlf = spec.value("crlf", false);
  if (spec.contains("sse")) {
    r = Reply::sse(spec.at("sse").get<std::string>());
  } else if (spec.contains("status") && spec.at("status").get<int>() != 200) {
    r = Reply::error(spec.at("status").get<int>(), spec.value("body", std::string()));
  } else if (spec.contains("body")) {
    r = Reply::sse(spec.at("body").get<std::string>());
  } else {
    SseBuilder b(crlf);
    std::string text = spec.value("text", std::string());
    if (!text.empty()) b.text(text);
    size_t i = 0;
    if (spec.contains("tool_calls")) {
      for (const auto& c : spec.at("tool_calls")) {
        // Missing ids default by position: the first call gets call_1, the second call_2.
        std::string id = c.value("id", "call_" + std::to_string(i + 1));
        // Arguments given as a JSON object or array are sent as their serialized text, since the
        // stream carries arguments as a string.
        b.tool_call(i, id, c.at("name").get<std::string>(),
                    c.at("arguments").is_string() ? c.at("arguments").get<std::string>()
                                                  : c.at("arguments").dump());
        ++i;
      }
    }
    // Without an explicit finish_reason, it is "tool_calls" when at least one call was added, else
    // "stop".
    b.finish(spec.value("finish_reason", i ? std::string("tool_calls") : std::string("stop")));
    // prompt_tokens defaults to 10 when absent.
    b.usage(spec.value("prompt_tokens", 10u));
    b.done();
    r = Reply::sse(b.str());
  }
  // split_at and cut_at are byte offsets into the final body; send_reply drops split points
  // outside the body.
  if (spec.contains("split_at")) r.split_at = spec.at("split_at").get<std::vector<size_t>>();
  r.byte_by_byte = spec.value("byte_by_byte", false);
  // Both delays are given in milliseconds; 0 means no delay.
  r.delay_before_head = std::chrono::milliseconds(spec.value("delay_ms", 0));
  r.write_delay = std::chrono::milliseconds(spec.value("write_delay_ms", 0));
  r.hang = spec.value("hang", false);
  r.hold_open = spec.value("hold_open", false);
  if (spec.contains("cut_at")) r.cut_at = spec.at("cut_at").get<size_t>();
  return r;
}

// ----------------------------------------------------------- RecordedRequest

static bool iequals(std::string_view a, std::string_view b) {
  // Folds ASCII case byte by byte; strings of different lengths never match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Header names match without regard to case; if a header is repeated, the first one wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

// Unlike last_user_text, this parses with exceptions, so a body that is not JSON throws.
nlohmann::json RecordedRequest::json() const { return nlohmann::json::parse(body); }

std::string RecordedRequest::last_user_text() const {
  // Parses without exceptions: malformed JSON gives a discarded value, which fails is_object and
  // yields an empty string.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object() || !j.contains("messages") || !j["messages"].is_array()) return {};
  const auto& msgs = j["messages"];
  // Scans from the end, so only the latest user message counts; if its content is not a string
  // (such as an array of parts), the result is empty instead of an earlier message.
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
    if (it->is_object() && it->value("role", "") == "user") {
      auto c = it->find("content");
      return c != it->end() && c->is_string() ? c->get<std::string>() : std::string();
    }
  }
  return {};
}

nlohmann::json RecordedRequest::to_record() const {
  nlohmann::json hs = nlohmann::json::array();
  // Headers are stored as [name, value] pairs to keep their order and any duplicates.
  for (const auto& [k, v] : headers) hs.push_back({k, v});
  return {{"method", method}, {"target", target}, {"version", version},
          {"headers", hs},    {"body", body},     {"connection", connection}};
}

// --------------------------------------------------------------- TestGateway

struct TestGateway::Conn {
  // -1 once serve has closed the socket; stop() reads it under mu_ to avoid shutting down a closed
  // descriptor.
  int fd = -1;
};

namespace {

// Codes not listed still get a reason phrase, which the status line requires.
const char* phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Loops over partial sends; MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error
// instead of a SIGPIPE for the whole test process.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

TestGateway::TestGateway(std::chrono::seconds lifetime) : lifetime_(lifetime) {
  deadline_ = std::chrono::steady_clock::now() + lifetime;
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error(std::string("bind/listen failed: ") + std::strerror(errno));
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The acceptor is joined first because it may still append to threads_ until it returns. The
// threads are moved out under the lock and joined outside it, because each serve thread locks mu_
// as it ends.
TestGateway::~TestGateway() {
  stop();
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
}

std::string TestGateway::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string TestGateway::base_url() const { return origin() + "/v1"; }

void TestGateway::enqueue(Reply reply) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(reply));
}

// rfind(prefix, 0) == 0 tests whether the latest user text starts with prefix; an empty prefix
// matches every request.
void TestGateway::add_rule(std::string prefix, Reply reply, bool repeat) {
  add_rule([prefix = std::move(prefix)](const RecordedRequest& r) {
    return r.last_user_text().rfind(prefix, 0) == 0;
  }, std::move(reply), repeat);
}

// Rules are tried in the order they were added; the first match wins.
void TestGateway::add_rule(std::function<bool(const RecordedRequest&)> match, Reply reply, bool repeat) {
  std::lock_guard lock(mu_);
  Rule rule;
  rule.match = std::move(match);
  rule.replies.push_back(std::move(reply));
  rule.repeat = repeat;
  rules_.push_back(std::move(rule));
}

// An exact method and target match (the target includes any query string), answered the same way
// every time.
void TestGateway::route(std::string method, std::string target, Reply reply) {
  add_rule([method = std::move(method), target = std::move(target)](const RecordedRequest& r) {
    return r.method == method && r.target == target;
  }, std::move(reply), true);
}

size_t TestGateway::requests_for(std::string_view target) const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                           [&](const RecordedRequest& r) { return r.target == target; }));
}

std::vector<RecordedRequest> TestGateway::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t TestGateway::request_count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

size_t TestGateway::pending_replies() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

// Returns false on timeout; serve notifies after each request it records.
bool TestGateway::wait_for_requests(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void TestGateway::record_to(std::string path) {
  std::lock_guard lock(mu_);
  record_path_ = std::move(path);
}

// Each recorded request pushes deadline_ forward, so this is an idle timeout, not a total
// lifetime.
bool TestGateway::idle_too_long() const {
  std::lock_guard lock(mu_);
  return std::chrono::steady_clock::now() >= deadline_;
}

bool TestGateway::stopping() const {
  std::lock_guard lock(mu_);
  return stop_;
}

// Calling it twice does nothing the second time. Connections are shut down rather than closed,
// which wakes their blocked reads and writes; each serve thread closes its own descriptor, so the
// number stays valid until then.
void TestGateway::stop() {
  std::lock_guard lock(mu_);
  if (stop_) return;
  stop_ = true;
  // The wake pipe stays readable from now on, so every poll returns.
  (void)!::write(wake_pipe_[1], "x", 1);
  for (auto& c : conns_)
    if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
  cv_.notify_all();
}

void TestGateway::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return stop_; });
}

// Returns true if the whole delay passed, false as soon as a stop is requested.
bool TestGateway::sleep_for(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [&] { return stop_; });
}

// The 100 ms poll timeout lets the idle deadline be checked even with no traffic; after stop, the
// wake pipe ends the poll at once.
void TestGateway::accept_loop() {
  uint64_t next_id = 1;
  for (;;) {
    if (idle_too_long()) stop();
    if (stopping()) return;
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    int rc = ::poll(fds, 2, 100);
    // Timeouts, errors and wake-pipe events go back to the loop top, where the stop check returns.
    if (rc <= 0 || !(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_shared<Conn>();
    conn->fd = fd;
    // stop_ is checked under the same lock stop() holds. A connection accepted after stop() went
    // through conns_ would otherwise never be shut down, and its thread would be started after the
    // destructor took threads_.
    std::lock_guard lock(mu_);
    if (stop_) {
      ::close(fd);
      return;
    }
    conns_.push_back(conn);
    // Ids start at 1, one per accepted connection, so requests sharing an id came over one
    // keep-alive connection.
    uint64_t id = next_id++;
    threads_.emplace_back([this, conn, id] { serve(conn, id); });
  }
}

// A non-repeating rule uses each reply once and is skipped once empty. Only when no rule matches
// is the queue consumed, oldest first; with neither, the answer is a 500. Matchers run while mu_
// is held, so they must not call gateway methods that lock it.
Reply TestGateway::pick_reply(const RecordedRequest& request) {
  std::lock_guard lock(mu_);
  for (auto& rule : rules_) {
    if (rule.replies.empty() || !rule.match(request)) continue;
    // Copied rather than moved, because a repeating rule keeps its reply for the next match.
    Reply r = rule.replies.front();
    if (!rule.repeat) rule.replies.pop_front();
    return r;
  }
  if (!queue_.empty()) {
    Reply r = std::move(queue_.front());
    queue_.pop_front();
    return r;
  }
  return Reply::error(500, "test gateway: no reply scripted", "text/plain");
}

// Reads and drops whatever the client sends until it closes the connection
// or the server stops; always false (the connection is done).
bool TestGateway::wait_for_close(int fd) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, 100) < 0 && errno != EINTR) return false;
    // The wake pipe stays readable after stop, so this ends the wait even if the client never
    // closes.
    if (fds[1].revents) return false;
    if (fds[0].revents) {
      char buf[256];
      if (::recv(fd, buf, sizeof buf, 0) <= 0) return false;
    }
  }
}

// Sends one reply; returns whether the connection may carry another request.
bool TestGateway::send_reply(int fd, const Reply& reply) {
  if (reply.hang) {
    // Never answer; wait until the client gives up or the server stops.
    return wait_for_close(fd);
  }
  // A stop during the delay ends the connection before any byte is sent.
  if (reply.delay_before_head.count() > 0 && !sleep_for(reply.delay_before_head)) return false;

  const std::string& body = reply.body;
  // A held stream has no end mark to leave out unless it is chunked.
  const bool chunked = reply.chunked || reply.hold_open;
  // A cut_at beyond the body is clamped to its size, so the whole body goes out and the reply
  // counts as uncut.
  size_t limit = reply.cut_at ? std::min(*reply.cut_at, body.size()) : body.size();
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + phrase(reply.status) + "\r\n";
  head += "content-type: " + reply.content_type + "\r\n";
  for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
  // content-length always gives the full body size, even when cut_at sends less, so the client
  // sees a short body.
  if (chunked)
    head += "transfer-encoding: chunked\r\n";
  else
    head += "content-length: " + std::to_string(body.size()) + "\r\n";
  head += "\r\n";
  if (!send_all(fd, head)) return false;

  // Segment boundaries.
  std::vector<size_t> cuts;
  // Every byte becomes its own segment: a three-byte body gives cuts at 1 and 2, plus the end
  // added below.
  if (reply.byte_by_byte) {
    for (size_t i = 1; i < body.size(); ++i) cuts.push_back(i);
  } else {
    // Points outside (0, size) are dropped, then sorted and de-duplicated: {5, 0, 5, 2} on an
    // 8-byte body gives segments ending at 2, 5 and 8.
    for (size_t c : reply.split_at)
      if (c > 0 && c < body.size()) cuts.push_back(c);
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  }
  cuts.push_back(body.size());

  // The end mark of a chunked body goes out with its last piece, as servers
  // usually send it.
  const bool end_mark = chunked && !reply.hold_open && !(reply.cut_at && limit < body.size());
  bool end_mark_sent = false;
  size_t start = 0;
  for (size_t end : cuts) {
    // With an empty body the only cut is 0, so nothing is sent here and the end mark goes out
    // after the loop.
    if (end <= start) continue;
    // Delays and the hook apply between segments only, never before the first one.
    if (start > 0 && reply.write_delay.count() > 0 && !sleep_for(reply.write_delay)) return false;
    if (start > 0 && reply.between_writes) reply.between_writes();
    if (stopping()) return false;
    // For a 20-byte chunked body with cut_at 15, the size line announces 14 (hex), 15 bytes follow
    // without the closing CRLF, and the connection then ends.
    size_t stop_at = std::min(end, limit);
    std::string out;
    if (chunked) {
      char size_line[32];
      std::snprintf(size_line, sizeof size_line, "%zx\r\n", end - start);
      out += size_line;  // the whole segment is announced even when cut
    }
    if (stop_at > start) out.append(body, start, stop_at - start);
    // A segment gets its closing CRLF only when it was sent in full.
    if (chunked && stop_at == end) out += "\r\n";
    if (end_mark && end == body.size()) {
      out += "0\r\n\r\n";
      end_mark_sent = true;
    }
    if (!send_all(fd, out)) return false;
    // Once the cut is reached, the reply stops and the connection ends, since the client could not
    // find where this reply ends and the next begins.
    if (stop_at < end || (reply.cut_at && stop_at >= limit && limit < body.size())) return false;
    start = end;
  }
  // A cut reply never leaves the connection open for another request.
  if (reply.cut_at && limit < body.size()) return false;
  if (reply.hold_open) {
    // The body is out but the stream does not end: wait for the client.
    return wait_for_close(fd);
  }
  // Reached with an empty chunked body, whose end mark the loop never sent.
  if (end_mark && !end_mark_sent && !send_all(fd, "0\r\n\r\n")) return false;
  return true;
}

// Serves requests one after another on one keep-alive connection; buf keeps any bytes past the
// current request for the next one.
void TestGateway::serve(std::shared_ptr<Conn> conn, uint64_t id) {
  int fd = conn->fd;
  std::string buf;
  // Returns true after appending at least one byte; false on error, when the peer closes or when
  // the server stops.
  auto read_more = [&]() -> bool {
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
      int rc = ::poll(fds, 2, 100);
      if (rc < 0 && errno != EINTR) return false;
      if (fds[1].revents) return false;
      if (rc > 0 && fds[0].revents) {
        char tmp[65536];
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf.append(tmp, static_cast<size_t>(n));
        return true;
      }
    }
  };
  for (;;) {
    size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos)
      if (!read_more()) goto done;
    {
      RecordedRequest req;
      req.connection = id;
      std::string_view head(buf.data(), head_end);
      size_t line_end = head.find("\r\n");
      std::string_view request_line = head.substr(0, line_end);
      // The method ends at the first space and the version starts after the last one; a request
      // line with fewer than two spaces ends the connection.
      size_t sp1 = request_line.find(' ');
      size_t sp2 = request_line.rfind(' ');
      if (sp1 == std::string_view::npos || sp2 == sp1) goto done;
      req.method = request_line.substr(0, sp1);
      req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
      req.version = request_line.substr(sp2 + 1);
      size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string_view::npos) e = head.size();
        std::string_view l = head.substr(pos, e - pos);
        size_t colon = l.find(':');
        // Header lines without a colon are ignored; values lose only their leading spaces and
        // tabs.
        if (colon != std::string_view::npos) {
          std::string_view v = l.substr(colon + 1);
          while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
          req.headers.emplace_back(std::string(l.substr(0, colon)), std::string(v));
        }
        pos = e + 2;
      }
      // Drops the head plus its blank line (4 bytes for the CRLF pair).
      buf.erase(0, head_end + 4);
      // Sends 100 Continue before reading the body, for clients that wait for it.
      if (auto expect = req.header("expect"); expect && iequals(*expect, "100-continue"))
        if (!send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) goto done;
      // content-length takes precedence over chunked encoding; with neither, the body is empty.
      if (auto cl = req.header("content-length")) {
        size_t n = std::stoull(*cl);
        while (buf.size() < n)
          if (!read_more()) goto done;
        req.body = buf.substr(0, n);
        buf.erase(0, n);
      } else if (auto te = req.header("transfer-encoding"); te && iequals(*te, "chunked")) {
        for (;;) {
          size_t e;
          while ((e = buf.find("\r\n")) == std::string::npos)
            if (!read_more()) goto done;
          // Each chunk is a hexadecimal size line, the data and a CRLF; a size of 0 ends the body.
          size_t n = std::stoull(buf.substr(0, e), nullptr, 16);
          while (buf.size() < e + 2 + n + 2)
            if (!read_more()) goto done;
          req.body.append(buf, e + 2, n);
          buf.erase(0, e + 2 + n + 2);
          if (n == 0) break;
        }
      }
      // The reply is chosen before the request is recorded, so wait_for_requests can return before
      // that reply has been sent.
      Reply reply = pick_reply(req);
      {
        std::lock_guard lock(mu_);
        if (!record_path_.empty()) {
          // The file is opened per request and gets one JSON line each, so a reader sees every
          // finished record as a whole line.
          std::ofstream out(record_path_, std::ios::app | std::ios::binary);
          out << req.to_record().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
        }
        requests_.push_back(std::move(req));
        // Each request resets the idle deadline that accept_loop checks.
        deadline_ = std::chrono::steady_clock::now() + lifetime_;
        cv_.notify_all();
      }
      // A false result means the reply ended the connection.
      if (!send_reply(fd, reply)) goto done;
    }
  }
done:
  // The socket is closed and marked -1 under mu_, so stop() never shuts down a descriptor number
  // that may have been reused.
  std::lock_guard lock(mu_);
  ::close(fd);
  conn->fd = -1;
}

}  // namespace kiv::test
