#include "gateway/gateway.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <functional>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/poll_alongside.h"
#include "base/utf8.h"
#include "base/escape.h"
#include "base/process.h"
#include "gateway/curl_api.h"
#include "gateway/stream.h"

namespace kiv {

// ------------------------------------------------------------ messages

ChatMessage tool_message(std::string_view tool_call_id, std::string text) {
  return ChatMessage{"tool", std::move(text), std::nullopt, std::string(tool_call_id)};
}

json messages_to_json(const std::vector<ChatMessage>& messages) {
  json out = json::array();
  for (const ChatMessage& m : messages) {
    json obj = json::object();
    obj["role"] = m.role;
    if (m.content) obj["content"] = *m.content;
    if (m.tool_calls) {
      json calls = json::array();
      for (const ToolCall& c : *m.tool_calls) {
        calls.push_back(json{{"id", c.id},
                             {"type", c.type},
                             {"function", json{{"name", c.function.name},
                                               {"arguments", c.function.arguments}}}});
      }
      obj["tool_calls"] = std::move(calls);
    }
    if (m.tool_call_id) obj["tool_call_id"] = *m.tool_call_id;
    out.push_back(std::move(obj));
  }
  return out;
}

std::string chat_request_body(std::string_view model, const std::vector<ChatMessage>& messages,
                              const std::optional<json>& tools,
                              const std::optional<json>& response_format) {
  json body = json::object();
  body["model"] = std::string(model);
  body["messages"] = messages_to_json(messages);
  body["stream"] = true;
  body["stream_options"] = json{{"include_usage", true}};
  if (tools) body["tools"] = *tools;
  if (response_format) body["response_format"] = *response_format;
  return dump_compact(body);
}

// ------------------------------------------------------------ status errors

std::string_view status_reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

std::string_view status_hint(long status) {
  if (status == 400) return "(提示:velmodel 后端未开「自用模式」时会返回 400)";
  if (status == 401) return "(提示:检查 KIV_API_KEY 或 ~/.kiv/config.toml 的 api_key)";
  return {};
}

Error gateway_status_error(long status, std::string_view hint, std::string_view body) {
  std::string text = "网关返回 " + std::to_string(status) + " ";
  std::string_view phrase = status_reason_phrase(status);
  text += phrase.empty() ? std::string_view("<unknown status code>") : phrase;
  text += hint;
  text += ": ";
  text += body;
  return Error(std::move(text), ErrorKind::status);
}

// ------------------------------------------------------------ transport

// The kept HTTP handle, made on the first request. Streamed requests run
// it in `multi`, whose connection cache keeps the connection between them.
struct GatewayConnection {
  CURL* handle = nullptr;
  void (*cleanup)(CURL*) = nullptr;
  CURLM* multi = nullptr;
  CURLMcode (*multi_cleanup)(CURLM*) = nullptr;
  std::function<void()> while_sending;  // run once the next request is sent off
  GatewayConnection() = default;
  ~GatewayConnection() {
    if (handle) cleanup(handle);
    if (multi) multi_cleanup(multi);
  }
  GatewayConnection(const GatewayConnection&) = delete;
  GatewayConnection& operator=(const GatewayConnection&) = delete;
};

Gateway gateway_new(std::string base_url, std::optional<std::string> api_key) {
  return Gateway{std::move(base_url), std::move(api_key), std::make_shared<GatewayConnection>()};
}

void gateway_warm_up(const Gateway& gateway) {
  const CurlLoad& load = curl_load();
  if (!load.failure.empty() || !gateway.connection || gateway.connection->handle) return;
  gateway.connection->handle = load.api.easy_init();
  gateway.connection->cleanup = load.api.easy_cleanup;
}

void gateway_while_sending(const Gateway& gateway, std::function<void()> step) {
  if (!gateway.connection) {
    step();
    return;
  }
  gateway.connection->while_sending = std::move(step);
}

void gateway_settle(const Gateway& gateway) {
  if (!gateway.connection || !gateway.connection->while_sending) return;
  std::function<void()> step = std::exchange(gateway.connection->while_sending, nullptr);
  step();
}

GatewaySettle::~GatewaySettle() {
  try {
    gateway_settle(gateway_);
  } catch (...) {
  }
}

namespace {

// The first words of every error of a failed request.
constexpr const char* kRequestFailed = "请求网关失败";

// After "[DONE]" the rest of the body (normally just the end of its chunked
// framing, which comes with the end mark or right after it) is read and
// dropped, so that the connection ends the transfer cleanly and stays open
// for the next request. A server that keeps sending, or keeps the body open,
// loses the connection after this much: the answer is complete already and
// waits for nothing.
constexpr size_t kMaxBytesAfterDone = size_t{64} << 10;
constexpr std::chrono::milliseconds kMaxWaitAfterDone{100};

struct Transfer {
  StreamAssembler assembler;
  const TextCallback* on_text = nullptr;
  ResponseHeads head;
  std::string error_body;    // at most kMaxErrorBodyBytes
  bool error_body_cut = false;  // more followed and was not read
  bool done = false;  // "[DONE]" read
  std::chrono::steady_clock::time_point done_at;
  size_t bytes_after_done = 0;
  std::exception_ptr failure;
};

bool success(long status) { return status >= 200 && status <= 299; }

// Tracks the response heads: interim 1xx heads come before the final one.
size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  t->head.take_line(std::string_view(data, n));
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (!t->head.done) return 0;  // no body without a head
  if (!success(t->head.status)) {
    try {
      size_t room = kMaxErrorBodyBytes - t->error_body.size();
      t->error_body.append(data, std::min(n, room));
      if (n > room) {
        // Enough to tell what went wrong: the rest is not read.
        t->error_body_cut = true;
        return 0;
      }
    } catch (...) {
      t->failure = std::current_exception();
      return 0;
    }
    return n;
  }
  if (t->done) {
    // The rest of the body, unread.
    t->bytes_after_done += n;
    return t->bytes_after_done > kMaxBytesAfterDone ? 0 : n;
  }
  try {
    if (t->assembler.feed(std::string_view(data, n), *t->on_text)) {
      t->done = true;
      t->done_at = std::chrono::steady_clock::now();
    }
  } catch (...) {
    t->failure = std::current_exception();
    return 0;
  }
  return n;
}

// Runs the step waiting for the request just added: its waits poll the
// transfer's descriptors with its own and move the transfer on; the text
// that arrives meanwhile is handed on after the step, in its fragments.
void run_while_sending(const CurlApi& curl, GatewayConnection& conn, Transfer& t) {
  std::function<void()> step = std::exchange(conn.while_sending, nullptr);
  const TextCallback* on_text = t.on_text;
  std::vector<std::string> held;
  const TextCallback hold = [&held](std::string_view fragment) { held.emplace_back(fragment); };
  t.on_text = &hold;
  CURLM* multi = conn.multi;
  int running = 0;
  // The request leaves now: over a connection being opened, whatever is
  // ready at once (a connection to this machine) goes on before the step.
  (void)curl.multi_perform(multi, &running);
  for (int round = 0; round < 2 && running > 0; ++round) {
    int ready = 0;
    if (curl.multi_poll(multi, nullptr, 0, 0, &ready) != CURLM_OK || ready == 0) break;
    (void)curl.multi_perform(multi, &running);
  }
  {
    struct Restore {
      Transfer& t;
      const TextCallback* on_text;
      ~Restore() { t.on_text = on_text; }
    } restore{t, on_text};
    PollAlongside alongside([&](struct pollfd* fds, nfds_t count, int timeout_ms) {
      std::vector<curl_waitfd> extra(count);
      for (nfds_t i = 0; i < count; ++i)
        extra[i] = curl_waitfd{fds[i].fd, static_cast<short>((fds[i].events & POLLIN) ? CURL_WAIT_POLLIN : 0), 0};
      if (curl.multi_poll(multi, extra.data(), static_cast<unsigned>(count), timeout_ms, nullptr) != CURLM_OK)
        return ::poll(fds, count, timeout_ms);
      int still = 0;
      (void)curl.multi_perform(multi, &still);
      // The HTTP library reports only some of a descriptor's events (not a
      // pipe's end): they are read from the system.
      return ::poll(fds, count, 0);
    });
    try {
      step();
    } catch (...) {
      // Passed on once the transfer is taken off the connection.
      t.failure = std::current_exception();
    }
  }
  for (const std::string& fragment : held) {
    if (t.failure) break;
    try {
      (*on_text)(fragment);
    } catch (...) {
      t.failure = std::current_exception();
    }
  }
}

// Runs the streamed transfer on `h` to its end, or until kMaxWaitAfterDone
// has passed since "[DONE]": then the transfer is dropped together with its
// connection. Returns the transfer's result (CURLE_OK for a dropped one).
CURLcode perform_stream(const CurlApi& curl, GatewayConnection& conn, CURL* h, Transfer& t) {
  if (!conn.multi) {
    conn.multi = curl.multi_init();
    conn.multi_cleanup = curl.multi_cleanup;
    // libcurl opens its wake-up socket pair without close-on-exec.
    mark_close_on_exec_above_streams();
  }
  if (!conn.multi) return CURLE_OUT_OF_MEMORY;
  if (curl.multi_add_handle(conn.multi, h) != CURLM_OK) return CURLE_FAILED_INIT;
  if (conn.while_sending) run_while_sending(curl, conn, t);
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl.multi_perform(conn.multi, &running) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl.multi_info_read(conn.multi, &left))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
      break;
    }
    // Without "[DONE]" the HTTP library's own timers bound the wait.
    int wait_ms = 1000;
    if (t.done) {
      auto left = kMaxWaitAfterDone - (std::chrono::steady_clock::now() - t.done_at);
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    // What the program waits for beside the transfer is watched too.
    WaitWatcher* watcher = wait_watcher();
    curl_waitfd watched{watcher ? watcher->fd() : -1, CURL_WAIT_POLLIN, 0};
    const bool watching = watched.fd >= 0;
    if (curl.multi_poll(conn.multi, watching ? &watched : nullptr, watching ? 1 : 0, wait_ms, nullptr) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    if (watching && watched.revents != 0) watcher->ready();
  }
  // A transfer removed before its end closes its connection.
  curl.multi_remove_handle(conn.multi, h);
  return result;
}

// Replaces every occurrence of `key` in `text` by its mask.
std::string mask_key_in(std::string text, const std::optional<std::string>& key) {
  if (!key || key->empty()) return text;
  std::string mask = mask_secret(*key);
  size_t pos = 0;
  while ((pos = text.find(*key, pos)) != std::string::npos) {
    text.replace(pos, key->size(), mask);
    pos += mask.size();
  }
  return text;
}

// A request that fails before it is sent: the step waiting for it runs
// before the failure is reported.
[[noreturn]] void fail_before_sending(const Gateway& gateway, std::string text) {
  gateway_settle(gateway);
  throw Error(std::move(text), ErrorKind::transport).context(kRequestFailed);
}

// The key as a header value: control characters would split the request.
bool key_fits_header(const std::optional<std::string>& key) {
  if (!key) return true;
  for (unsigned char c : *key)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// The gateway's kept handle, made on its first request and reset for this
// one (a reset keeps its live connections for reuse); none when the HTTP
// client cannot be made.
CURL* request_handle(const Gateway& gateway, const CurlApi& curl) {
  if (!gateway.connection) return nullptr;
  GatewayConnection& conn = *gateway.connection;
  if (!conn.handle) {
    conn.handle = curl.easy_init();
    conn.cleanup = curl.easy_cleanup;
  }
  if (conn.handle) curl.easy_reset(conn.handle);
  return conn.handle;
}

// The error of a reply whose status is not a success: its body as far as
// read, with the key masked and the cut marked.
Error status_error(const Transfer& t, CURLcode rc, const std::optional<std::string>& key) {
  std::string text;
  if (t.error_body_cut) {
    text = utf8::lossy(t.error_body);
    text.resize(utf8::floor_boundary(text, kMaxErrorBodyBytes));
  } else if (rc == CURLE_OK) {
    text = utf8::lossy(t.error_body);
  }
  text = mask_key_in(std::move(text), key);
  if (t.error_body_cut) text += kErrorBodyCutMark;
  return gateway_status_error(t.head.status, status_hint(t.head.status), text);
}

// What the ended transfer gives: the assembled reply, or the error of a
// request that failed, a status that is no success, or a stream that ended
// before the reply was whole.
ChatCompletion finish_transfer(Transfer& t, CURLcode rc, const CurlApi& curl, const char* errbuf,
                               const std::optional<std::string>& key) {
  if (t.failure) std::rethrow_exception(t.failure);
  if (t.done) return t.assembler.finish();
  if (!t.head.done) {
    throw Error(curl_error_text(curl, rc, errbuf), kind_of(rc, ErrorKind::transport)).context(kRequestFailed);
  }
  if (!success(t.head.status)) throw status_error(t, rc, key);
  if (rc != CURLE_OK)
    throw Error(curl_error_text(curl, rc, errbuf), kind_of(rc, ErrorKind::read)).context("读取流式响应失败");
  if (t.assembler.ended_inside_event())
    throw Error("响应在一个事件中途结束", ErrorKind::read).context("读取流式响应失败");
  // Without "[DONE]" only a reply that gave its finish reason is whole: a
  // connection dropped between two events must not pass as an answer.
  if (!t.assembler.finished())
    throw Error(std::string(kStreamEndedEarly), ErrorKind::read).context("读取流式响应失败");
  return t.assembler.finish();
}

}  // namespace

ChatCompletion chat_stream(const Gateway& gateway, std::string_view model,
                           const std::vector<ChatMessage>& messages,
                           const std::optional<json>& tools,
                           const std::optional<json>& response_format,
                           const TextCallback& on_text,
                           std::optional<std::chrono::milliseconds> timeout) {
  const std::string body = chat_request_body(model, messages, tools, response_format);
  const std::string url = gateway.base_url + "/chat/completions";
  if (!key_fits_header(gateway.api_key)) fail_before_sending(gateway, "API key 含有无效字符");
  const CurlLoad& load = curl_load();
  if (!load.failure.empty()) fail_before_sending(gateway, load.failure);
  const CurlApi& curl = load.api;
  CURL* h = request_handle(gateway, curl);
  if (!h) fail_before_sending(gateway, "无法创建 HTTP 客户端");

  HeaderList headers(curl);
  headers.add("content-type: application/json");
  if (gateway.api_key) headers.add("authorization: Bearer " + *gateway.api_key);
  headers.add("Expect:");  // no 100-continue round trip for large bodies

  Transfer t;
  t.on_text = &on_text;
  char errbuf[CURL_ERROR_SIZE] = {0};

  set_common_options(curl, h, url, errbuf, &on_header, &on_body, &t);
  curl.easy_setopt(h, CURLOPT_POST, 1L);
  curl.easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl.easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  if (timeout) curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, timeout->count())));

  CURLcode rc = perform_stream(curl, *gateway.connection, h, t);
  gateway_settle(gateway);  // a request that could not be sent off did not take it
  // Nothing of this request may outlive it in the kept handle.
  curl.easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl.easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  return finish_transfer(t, rc, curl, errbuf, gateway.api_key);
}

}  // namespace kiv
