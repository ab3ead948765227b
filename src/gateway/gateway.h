// The model gateway client: one streamed chat-completions request at a time,
// its request body and the errors of a reply's status. The event-stream
// reader and the chunk parser are in gateway/stream.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chat.h"
#include "base/error.h"
#include "base/json_fwd.h"

namespace kiv {

// The outcome of one successful chat_stream.
struct ChatCompletion {
  std::string text;                      // all streamed text fragments joined
  std::vector<ToolCall> tool_calls;      // in stream index order
  std::optional<uint32_t> prompt_tokens; // the last usage report
};

struct GatewayConnection;  // the kept HTTP handle

struct Gateway {
  std::string base_url;                // used as given
  std::optional<std::string> api_key;  // sent as a bearer token when set
  std::shared_ptr<GatewayConnection> connection;
};

Gateway gateway_new(std::string base_url, std::optional<std::string> api_key);

// Loads the HTTP library and makes the kept handle ahead of the first
// request, so that this work can overlap other work. A failure is left for
// the first request to report.
void gateway_warm_up(const Gateway& gateway);

// Runs `step` once, right after the next request has been sent off, while
// its reply comes in: the step's waits on descriptors (poll_alongside) move
// the transfer on too, and text that arrives meanwhile is handed on only
// after the step. Without a kept connection the step runs at once.
void gateway_while_sending(const Gateway& gateway, std::function<void()> step);

// Runs the step of gateway_while_sending when no request has taken it (the
// run ended before it sent one).
void gateway_settle(const Gateway& gateway);

// Settles the gateway's waiting step when it goes out of scope: a run that
// sent no request still makes it, at the latest when the run ends.
class GatewaySettle {
 public:
  explicit GatewaySettle(const Gateway& gateway) : gateway_(gateway) {}
  GatewaySettle(const GatewaySettle&) = delete;
  GatewaySettle& operator=(const GatewaySettle&) = delete;
  ~GatewaySettle();

 private:
  const Gateway& gateway_;
};

ChatMessage tool_message(std::string_view tool_call_id, std::string text);

// The "messages" array of a request body.
json messages_to_json(const std::vector<ChatMessage>& messages);

using TextCallback = std::function<void(std::string_view fragment)>;

// The innermost line of the error of a stream whose body was read to its
// end but closed before "[DONE]" or a finish reason.
inline constexpr std::string_view kStreamEndedEarly = "响应在结束标记之前中断";

// Sends one streamed request and hands every text fragment to `on_text` as
// it arrives. Throws Error: "请求网关失败" (kind transport, or timed_out),
// "网关返回 {status}{hint}: {body}" (kind status), "读取流式响应失败" (kind
// read, or timed_out), each with its causes. `timeout` bounds the whole
// request; chat requests normally have none.
ChatCompletion chat_stream(const Gateway& gateway, std::string_view model,
                           const std::vector<ChatMessage>& messages,
                           const std::optional<json>& tools,
                           const std::optional<json>& response_format,
                           const TextCallback& on_text,
                           std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// The error of a reply with a status outside 200 to 299:
// "网关返回 {status}{hint}: {body}", kind status.
Error gateway_status_error(long status, std::string_view hint, std::string_view body);
// The registered reason phrase of a status code, or "" when it has none.
std::string_view status_reason_phrase(long status);
// The hint written after the status (empty for most codes).
std::string_view status_hint(long status);
// The request body of chat_stream, compact JSON.
std::string chat_request_body(std::string_view model, const std::vector<ChatMessage>& messages,
                              const std::optional<json>& tools,
                              const std::optional<json>& response_format);

}  // namespace kiv
