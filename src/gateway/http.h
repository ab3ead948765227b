// Plain HTTP requests with a time limit, for services other than the model
// gateway (the speech engine's health probe and transcription). They share
// the gateway's run-time loaded HTTP library.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace kiv {

struct HttpRequest {
  std::string url;
  // POST with this body when set, else GET.
  std::optional<std::string> body;
  std::string content_type = "application/json";
  // Bounds the whole request; zero means no limit.
  std::chrono::milliseconds timeout{0};
  // Hosts reached directly even when a proxy is configured in the
  // environment (libcurl's comma-separated list).
  std::optional<std::string> no_proxy;
  // Ends the transfer once the final response head has arrived; the body is
  // not read.
  bool head_only = false;
  // A longer body fails the request (kind read).
  size_t max_body = size_t{16} << 20;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  // Reading the body failed after the head arrived (its text, else empty).
  std::string body_error;
};

// Sends one request. Throws Error with the HTTP library's reason (kind
// transport, or timed_out) when no response head arrived. A failure while
// the body is read is reported in `body_error`, with the part read so far.
HttpResponse http_request(const HttpRequest& request);

}  // namespace kiv
