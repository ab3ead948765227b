// The event-stream reader and the chunk parser: the same payloads under any
// split of the body, no crash on any payload, and an assembled reply that
// stays within its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "gateway/stream.h"

namespace {

// Every payload of the body fed in pieces; nothing when the reader refused it.
std::optional<std::vector<std::string>> payloads(std::string_view body, const std::vector<size_t>& cuts) {
  std::vector<std::string> out;
  std::string buffer;
  size_t at = 0;
  try {
    for (size_t cut : cuts) {
      for (std::string& p : kiv::sse_feed(buffer, body.substr(at, cut - at))) out.push_back(std::move(p));
      at = cut;
    }
    for (std::string& p : kiv::sse_feed(buffer, body.substr(at))) out.push_back(std::move(p));
  } catch (const kiv::Error&) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte seeds the split points; the rest is the body.
  if (size == 0) return 0;
  uint32_t seed = data[0];
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::vector<size_t> cuts;
  for (size_t pos = 0; pos < body.size();) {
    seed = seed * 1103515245u + 12345u;
    pos += 1 + (seed >> 16) % 17;
    if (pos < body.size()) cuts.push_back(pos);
  }
  std::vector<size_t> bytes;
  for (size_t i = 1; i < body.size(); ++i) bytes.push_back(i);

  auto whole = payloads(body, {});
  if (payloads(body, cuts) != whole || payloads(body, bytes) != whole) std::abort();

  if (whole) {
    for (const std::string& p : *whole) {
      kiv::StreamChunk chunk;
      bool ok = kiv::try_parse_stream_chunk(p, chunk);
      kiv::StreamChunk again;
      if (kiv::try_parse_stream_chunk(p, again) != ok) std::abort();
    }
  }

  try {
    kiv::StreamAssembler assembler;
    size_t at = 0;
    for (size_t cut : cuts) {
      if (assembler.feed(body.substr(at, cut - at), nullptr)) break;
      at = cut;
    }
    if (!assembler.done()) assembler.feed(body.substr(at), nullptr);
    (void)assembler.ended_inside_event();
    kiv::ChatCompletion reply = assembler.finish();
    if (reply.tool_calls.size() > kiv::kMaxToolCallsPerReply) std::abort();
  } catch (const kiv::Error&) {
  }
  return 0;
}
