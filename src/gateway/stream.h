// The event-stream reader and the chunk parser of a streamed chat reply, and
// the assembly of one reply from its payloads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chat.h"
#include "base/error.h"
#include "gateway/gateway.h"

namespace kiv {

struct FnDelta {
  std::optional<std::string> name;
  std::optional<std::string> arguments;
};

struct ToolCallDelta {
  uint64_t index = 0;
  std::optional<std::string> id;
  std::optional<FnDelta> function;
};

struct Delta {
  std::optional<std::string> content;
  std::optional<std::vector<ToolCallDelta>> tool_calls;
};

struct StreamChoice {
  Delta delta;
  std::optional<std::string> finish_reason;
};

struct Usage {
  std::optional<uint32_t> prompt_tokens;
};

struct StreamChunk {
  std::vector<StreamChoice> choices;
  std::optional<Usage> usage;
};

// The longest event-stream line accepted, line feed excluded.
inline constexpr size_t kMaxSseLineBytes = size_t{16} << 20;
// The most tool calls one reply may carry.
inline constexpr uint64_t kMaxToolCallsPerReply = 1024;
// The most text one reply may carry, all its fragments together. The reply
// goes back to the model with the next request: 8 MiB is about two million
// tokens, more than the largest context window takes.
inline constexpr size_t kMaxReplyTextBytes = size_t{8} << 20;
// The most bytes the tool calls of one reply may carry: ids, names and
// arguments of all calls together. They go back to the model as well.
inline constexpr size_t kMaxReplyToolCallBytes = size_t{8} << 20;
// How much of the body of an error reply is kept.
inline constexpr size_t kMaxErrorBodyBytes = size_t{64} << 10;
// Appended to an error body that was cut at kMaxErrorBodyBytes.
inline constexpr std::string_view kErrorBodyCutMark = "……(已截断)";

// Appends `chunk` to the line buffer and returns the payloads of the "data:"
// lines it completed, in order. An unfinished last line stays in the buffer.
// Throws Error ("读取流式响应失败", kind read) for a line longer than
// kMaxSseLineBytes, finished or not.
std::vector<std::string> sse_feed(std::string& buffer, std::string_view chunk);

// Reads one payload into `out`; false when it is unreadable: not JSON, a
// key twice in one record, a value of the wrong type.
bool try_parse_stream_chunk(std::string_view payload, StreamChunk& out);

// Gathers one streamed reply from the bytes of its body.
class StreamAssembler {
 public:
  // Feeds received body bytes; hands every content fragment to `on_text`.
  // Returns true once "[DONE]" was read: nothing after it counts. Throws
  // Error ("读取流式响应失败", kind read) when the reply grows past
  // kMaxReplyTextBytes of text or kMaxReplyToolCallBytes of tool calls.
  bool feed(std::string_view bytes, const TextCallback& on_text);
  bool done() const { return done_; }
  // Whether a choice carried a finish reason: without "[DONE]", only such a
  // reply is complete.
  bool finished() const { return finished_; }
  // Whether the body stopped in the middle of a "data:" line.
  bool ended_inside_event() const;
  // The assembled reply (calls with an empty name are dropped).
  ChatCompletion finish();

 private:
  // Applies one readable chunk; false when the payload must be skipped.
  bool apply(const StreamChunk& chunk, const TextCallback& on_text);
  struct Slot {
    std::string id;
    std::string name;
    std::string arguments;
  };
  std::string buffer_;
  std::string text_;
  std::vector<Slot> slots_;
  size_t tool_call_bytes_ = 0;  // in all slots together
  std::optional<uint32_t> prompt_tokens_;
  bool done_ = false;
  bool finished_ = false;
};

}  // namespace kiv
