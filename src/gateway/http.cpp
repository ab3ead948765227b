/*
 * Sends one request through the run-time loaded libcurl; two write callbacks fill a PlainTransfer.
 * Header lines go to ResponseHeads until the final head is complete, and only then are body bytes
 * kept, up to max_body. Whether a head arrived decides between throwing and returning a response
 * whose body error is set.
 */
#include "gateway/http.h"

#include <memory>

#include "base/error.h"
#include "gateway/curl_api.h"

namespace kiv {

namespace {

struct PlainTransfer {
  ResponseHeads head;
  bool head_only = false;
  bool too_long = false;
  size_t max_body = 0;
  std::string body;
};

// Returning fewer bytes than given makes libcurl abort the transfer; a head_only request does so
// once the final head is complete.
size_t on_plain_header(char* data, size_t size, size_t count, void* user) noexcept {
  auto* t = static_cast<PlainTransfer*>(user);
  size_t n = size * count;
  if (t->head.take_line(std::string_view(data, n)) && t->head_only)
    return 0;  // stop here: the body is not wanted
  return n;
}

size_t on_plain_body(char* data, size_t size, size_t count, void* user) noexcept {
  auto* t = static_cast<PlainTransfer*>(user);
  size_t n = size * count;
  if (!t->head.done || t->head_only) return 0;
  // The body never exceeds max_body, so this cannot wrap: with max_body 16 and 10 bytes held, a
  // 7-byte piece exceeds the 6 left.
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
    // An empty Expect header stops libcurl from sending its 100-continue request for a POST body.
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
  if (!t.head.done)
    throw Error(curl_error_text(curl, rc, errbuf), kind_of(rc, ErrorKind::transport));
  HttpResponse out;
  out.status = t.head.status;
  out.body = std::move(t.body);
  // A head_only transfer is aborted on purpose, so its nonzero rc is not reported.
  if (t.too_long)
    out.body_error = "响应超过 " + std::to_string(request.max_body) + " 字节";
  else if (rc != CURLE_OK && !request.head_only)
    out.body_error = curl_error_text(curl, rc, errbuf);
  return out;
}

}  // namespace kiv
