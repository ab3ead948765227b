#include "gateway/gateway.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <exception>

#include "base/dynlib.h"
#include "base/error.h"
#include "base/process.h"
#include "base/utf8.h"
#include "gateway/http.h"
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

std::string mask_secret(std::string_view secret) {
  // Counted and cut as characters: stray bytes (a key from the environment
  // need not be UTF-8) count as one U+FFFD each, never as parts of a
  // neighbour.
  const std::string text = utf8::lossy(secret);
  size_t n = utf8::char_count(text);
  if (n < 11) return "***";
  std::string out(utf8::take_chars(text, 6));
  out += "…";
  out += std::string_view(text).substr(utf8::byte_offset_of_char(text, n - 4));
  return out;
}

// ------------------------------------------------------------ transport

namespace {

// libcurl reads only the lower-case http_proxy (a CGI program could be
// handed HTTP_PROXY as a request header); this is no CGI program, so the
// upper-case form counts as well. The proxy for a plain-http `url` that only
// HTTP_PROXY names, or the empty text.
std::string upper_case_http_proxy(std::string_view url) {
  if (url.size() < 7 || utf8::ascii_lower(url.substr(0, 7)) != "http://") return {};
  if (env_value("http_proxy")) return {};
  std::optional<std::string_view> upper = env_value("HTTP_PROXY");
  return upper ? std::string(*upper) : std::string();
}

// libcurl and the libraries it pulls in (TLS, compression, name lookup …)
// take tens of milliseconds to load and relocate. Runs that never talk to
// the gateway should not pay for that, so the library is loaded on the
// first request instead of at program start.
constexpr const char* kCurlLibrary = "libcurl.so.4";

struct CurlApi {
  CURLcode (*global_init)(long flags) = nullptr;
  CURL* (*easy_init)() = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  void (*easy_reset)(CURL*) = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
  CURLM* (*multi_init)() = nullptr;
  CURLMcode (*multi_cleanup)(CURLM*) = nullptr;
  CURLMcode (*multi_add_handle)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multi_perform)(CURLM*, int*) = nullptr;
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd*, unsigned int, int, int*) = nullptr;
  CURLMsg* (*multi_info_read)(CURLM*, int*) = nullptr;
};

// The loaded library with libcurl's global set-up done, or the reason it
// could not be loaded. Loaded once; the library stays for the process.
struct CurlLoad {
  CurlApi api;
  std::string failure;
};

const CurlLoad& curl_load() {
  static const CurlLoad loaded = [] {
    CurlLoad out;
    DynamicLibrary lib(kCurlLibrary);
    CurlApi& a = out.api;
    lib.resolve("curl_global_init", a.global_init);
    lib.resolve("curl_easy_init", a.easy_init);
    lib.resolve("curl_easy_cleanup", a.easy_cleanup);
    lib.resolve("curl_easy_reset", a.easy_reset);
    lib.resolve("curl_easy_setopt", a.easy_setopt);
    lib.resolve("curl_easy_perform", a.easy_perform);
    lib.resolve("curl_easy_strerror", a.easy_strerror);
    lib.resolve("curl_slist_append", a.slist_append);
    lib.resolve("curl_slist_free_all", a.slist_free_all);
    lib.resolve("curl_multi_init", a.multi_init);
    lib.resolve("curl_multi_cleanup", a.multi_cleanup);
    lib.resolve("curl_multi_add_handle", a.multi_add_handle);
    lib.resolve("curl_multi_remove_handle", a.multi_remove_handle);
    lib.resolve("curl_multi_perform", a.multi_perform);
    lib.resolve("curl_multi_poll", a.multi_poll);
    lib.resolve("curl_multi_info_read", a.multi_info_read);
    out.failure = lib.failure();
    if (!out.failure.empty()) {
      out.api = CurlApi{};
      return out;
    }
    a.global_init(CURL_GLOBAL_DEFAULT);
    return out;
  }();
  return loaded;
}

}  // namespace

// The kept HTTP handle, made on the first request. Streamed requests run
// it in `multi`, whose connection cache keeps the connection between them.
struct GatewayConnection {
  CURL* handle = nullptr;
  void (*cleanup)(CURL*) = nullptr;
  CURLM* multi = nullptr;
  CURLMcode (*multi_cleanup)(CURLM*) = nullptr;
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

namespace {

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
  long current_status = 0;  // of the head being read
  long status = 0;          // of the final head
  bool head_done = false;
  std::string error_body;    // at most kMaxErrorBodyBytes
  bool error_body_cut = false;  // more followed and was not read
  bool done = false;  // "[DONE]" read
  std::chrono::steady_clock::time_point done_at;
  size_t bytes_after_done = 0;
  std::exception_ptr failure;
};

bool success(long status) { return status >= 200 && status <= 299; }

// The status code of a response's first line ("HTTP/1.1 200 OK"): the
// digits after the first blank, at most three of them.
long status_of_line(std::string_view line) {
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return 0;
  long code = 0;
  for (size_t i = sp + 1; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9'; ++i)
    code = code * 10 + (line[i] - '0');
  return code;
}

// Tracks the response heads: interim 1xx heads come before the final one.
size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    t->current_status = status_of_line(line);
  } else if (line == "\r\n" || line == "\n") {
    if (t->current_status >= 200) {
      t->status = t->current_status;
      t->head_done = true;
    }
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (!t->head_done) return 0;  // no body without a head
  if (!success(t->status)) {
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

// Runs the streamed transfer on `h` to its end, or until kMaxWaitAfterDone
// has passed since "[DONE]": then the transfer is dropped together with its
// connection. Returns the transfer's result (CURLE_OK for a dropped one).
CURLcode perform_stream(const CurlApi& curl, GatewayConnection& conn, CURL* h, const Transfer& t) {
  if (!conn.multi) {
    conn.multi = curl.multi_init();
    conn.multi_cleanup = curl.multi_cleanup;
  }
  if (!conn.multi) return CURLE_OUT_OF_MEMORY;
  if (curl.multi_add_handle(conn.multi, h) != CURLM_OK) return CURLE_FAILED_INIT;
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
    if (curl.multi_poll(conn.multi, nullptr, 0, wait_ms, nullptr) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
  }
  // A transfer removed before its end closes its connection.
  curl.multi_remove_handle(conn.multi, h);
  return result;
}

std::string curl_error_text(const CurlApi& curl, CURLcode rc, const char* errbuf) {
  if (errbuf[0]) return errbuf;
  return curl.easy_strerror(rc);
}

ErrorKind kind_of(CURLcode rc, ErrorKind otherwise) {
  return rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::timed_out : otherwise;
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

struct HeaderList {
  const CurlApi& curl;
  curl_slist* list = nullptr;
  explicit HeaderList(const CurlApi& api) : curl(api) {}
  ~HeaderList() { curl.slist_free_all(list); }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  void add(const std::string& h) {
    curl_slist* next = curl.slist_append(list, h.c_str());
    if (!next) throw std::bad_alloc();
    list = next;
  }
};

using Receiver = size_t (*)(char*, size_t, size_t, void*) noexcept;

// The options every request sets alike: the address and its proxy, no
// redirects, verified TLS, the error text into `errbuf`, and the head and
// body handed to `on_head` and `on_body` with `transfer`. The body, the
// header list and the time limit are the caller's.
void set_common_options(const CurlApi& curl, CURL* h, const std::string& url, char* errbuf, Receiver on_head,
                        Receiver on_body, void* transfer) {
  curl.easy_setopt(h, CURLOPT_URL, url.c_str());
  curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl.easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl.easy_setopt(h, CURLOPT_HEADERFUNCTION, on_head);
  curl.easy_setopt(h, CURLOPT_HEADERDATA, transfer);
  curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl.easy_setopt(h, CURLOPT_WRITEDATA, transfer);
  // libcurl keeps its own copy of the proxy text.
  std::string proxy = upper_case_http_proxy(url);
  if (!proxy.empty()) curl.easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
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

  if (gateway.api_key) {
    // A header value cannot carry control characters; sending them would
    // split the request.
    for (unsigned char c : *gateway.api_key)
      if ((c < 0x20 && c != '\t') || c == 0x7f)
        throw Error("API key 含有无效字符", ErrorKind::transport).context("请求网关失败");
  }

  const CurlLoad& load = curl_load();
  if (!load.failure.empty()) throw Error(load.failure, ErrorKind::transport).context("请求网关失败");
  const CurlApi& curl = load.api;
  if (gateway.connection && !gateway.connection->handle) {
    gateway.connection->handle = curl.easy_init();
    gateway.connection->cleanup = curl.easy_cleanup;
  }
  if (!gateway.connection || !gateway.connection->handle)
    throw Error("无法创建 HTTP 客户端", ErrorKind::transport).context("请求网关失败");
  CURL* h = gateway.connection->handle;
  // A reset keeps the handle's live connections for reuse.
  curl.easy_reset(h);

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
  // Nothing of this request may outlive it in the kept handle.
  curl.easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl.easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);

  if (t.failure) std::rethrow_exception(t.failure);
  if (t.done) return t.assembler.finish();

  if (!t.head_done) {
    throw Error(curl_error_text(curl, rc, errbuf), kind_of(rc, ErrorKind::transport)).context("请求网关失败");
  }
  if (!success(t.status)) {
    std::string text;
    if (t.error_body_cut) {
      text = utf8::lossy(t.error_body);
      text.resize(utf8::floor_boundary(text, kMaxErrorBodyBytes));
    } else if (rc == CURLE_OK) {
      text = utf8::lossy(t.error_body);
    }
    text = mask_key_in(std::move(text), gateway.api_key);
    if (t.error_body_cut) text += kErrorBodyCutMark;
    throw gateway_status_error(t.status, status_hint(t.status), text);
  }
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

// ------------------------------------------------------------ plain requests

namespace {

struct PlainTransfer {
  long current_status = 0;
  long status = 0;
  bool head_done = false;
  bool head_only = false;
  bool too_long = false;
  size_t max_body = 0;
  std::string body;
};

size_t on_plain_header(char* data, size_t size, size_t count, void* user) noexcept {
  auto* t = static_cast<PlainTransfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    t->current_status = status_of_line(line);
  } else if ((line == "\r\n" || line == "\n") && t->current_status >= 200) {
    t->status = t->current_status;
    t->head_done = true;
    if (t->head_only) return 0;  // stop here: the body is not wanted
  }
  return n;
}

size_t on_plain_body(char* data, size_t size, size_t count, void* user) noexcept {
  auto* t = static_cast<PlainTransfer*>(user);
  size_t n = size * count;
  if (!t->head_done || t->head_only) return 0;
  if (n > t->max_body - t->body.size()) {
    t->too_long = true;
    return 0;
  }
  try {
    t->body.append(data, n);
  } catch (...) {
    t->too_long = true;
    return 0;
  }
  return n;
}

}  // namespace

HttpResponse http_request(const HttpRequest& request) {
  const CurlLoad& load = curl_load();
  if (!load.failure.empty()) throw Error(load.failure, ErrorKind::transport);
  const CurlApi& curl = load.api;
  std::unique_ptr<CURL, void (*)(CURL*)> handle(curl.easy_init(), curl.easy_cleanup);
  if (!handle) throw Error("无法创建 HTTP 客户端", ErrorKind::transport);
  CURL* h = handle.get();

  HeaderList headers(curl);
  PlainTransfer t;
  t.head_only = request.head_only;
  t.max_body = request.max_body;
  char errbuf[CURL_ERROR_SIZE] = {0};

  set_common_options(curl, h, request.url, errbuf, &on_plain_header, &on_plain_body, &t);
  if (request.body) {
    headers.add("content-type: " + request.content_type);
    headers.add("Expect:");
    curl.easy_setopt(h, CURLOPT_POST, 1L);
    curl.easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    curl.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl.easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  }
  if (request.timeout.count() > 0)
    curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (request.no_proxy) curl.easy_setopt(h, CURLOPT_NOPROXY, request.no_proxy->c_str());

  CURLcode rc = curl.easy_perform(h);
  if (!t.head_done)
    throw Error(curl_error_text(curl, rc, errbuf), kind_of(rc, ErrorKind::transport));
  HttpResponse out;
  out.status = t.status;
  out.body = std::move(t.body);
  if (t.too_long)
    out.body_error = "响应超过 " + std::to_string(request.max_body) + " 字节";
  else if (rc != CURLE_OK && !request.head_only)
    out.body_error = curl_error_text(curl, rc, errbuf);
  return out;
}

}  // namespace kiv
