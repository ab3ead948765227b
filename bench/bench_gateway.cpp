// The streaming path of a chat reply: 2 MB of small deltas through the
// event-stream reader, the chunk parser and the assembly of the answer, fed
// in pieces the size of network reads.
#include <benchmark/benchmark.h>

#include <string>

#include "gateway/stream.h"

namespace {

// Just over 2 MiB of events, each a data line with a one-word delta ended by a blank line; a usage
// event and the closing line follow the loop.
std::string recorded_stream() {
  std::string body;
  const std::string head =
      R"(data: {"id":"chatcmpl-ABfw031mOJeYCSHe4yI2ZjOA6kMJL","object":"chat.completion.chunk",)"
      R"("created":1727346168,"model":"gpt-4o-2024-08-06","system_fingerprint":"fp_5050236cbd",)"
      R"("choices":[{"index":0,"delta":{"content":")";
  // "\\n" puts a backslash and n into the body, a JSON escape inside the string rather than a line
  // break.
  const char* words[] = {" the", " 代码", " function", " returns", " 一个", " value", "\\n", " ok"};
  size_t i = 0;
  while (body.size() < 2 * 1024 * 1024) {
    body += head;
    body += words[i++ % 8];
    body += R"("},"logprobs":null,"finish_reason":null}]})" "\n\n";
    // i counts the words written, so every 50th word is followed by one tool-call arguments delta.
    if (i % 50 == 0) {
      body += R"(data: {"id":"x","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"a\":1}"}}]}}]})" "\n\n";
    }
  }
  body += R"(data: {"id":"x","choices":[],"usage":{"prompt_tokens":1234,"completion_tokens":99}})" "\n\n";
  body += "data: [DONE]\n\n";
  return body;
}

void BM_StreamReaderAndParser(benchmark::State& state) {
  const std::string body = recorded_stream();
  // Bytes per feed call, 1460 or 16384 as registered below; the last piece is shorter because
  // substr stops at the end of the body.
  const size_t piece = static_cast<size_t>(state.range(0));
  size_t fragments = 0;
  for (auto _ : state) {
    kiv::StreamAssembler a;
    kiv::TextCallback cb = [&](std::string_view) { ++fragments; };
    for (size_t off = 0; off < body.size(); off += piece)
      if (a.feed(std::string_view(body).substr(off, piece), cb)) break;
    benchmark::DoNotOptimize(a.finish());
  }
  // Counts the whole body each iteration, even where feed stopped early.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  benchmark::DoNotOptimize(fragments);
}
BENCHMARK(BM_StreamReaderAndParser)->Arg(1460)->Arg(16384);

}  // namespace
