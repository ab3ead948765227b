// Token estimation over a long conversation: 2,000 messages, about 1 MB.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "context/compact.h"

namespace {

// One system message of 4,000 bytes, then rounds of four: user, assistant with one tool call, the
// tool's reply and an assistant answer.
std::vector<kiv::ChatMessage> long_history() {
  std::vector<kiv::ChatMessage> history;
  history.push_back(kiv::ChatMessage::system(std::string(4000, 's')));
  const std::string text(500, 'x');
  const std::string chinese = [] {
    std::string s;
    for (int i = 0; i < 170; ++i) s += "码";  // 510 bytes
    return s;
  }();
  // Checked only before a round of four: after 499 rounds there are 1,997 messages, round 500
  // brings 2,001, and resize drops the last.
  for (int i = 1; history.size() < 2000; ++i) {
    const std::string id = "call_" + std::to_string(i);
    history.push_back(kiv::ChatMessage::user(chinese));
    kiv::ChatMessage call{"assistant", text, std::vector<kiv::ToolCall>{}, {}};
    call.tool_calls->push_back({id, "function", {"read_file", R"({"path":"src/main.cpp"})"}});
    history.push_back(std::move(call));
    // The reply carries the id of the call just above it.
    history.push_back({"tool", text, {}, id});
    history.push_back(kiv::ChatMessage::assistant(text));
  }
  history.resize(2000);
  return history;
}

void BM_EstimateTokens(benchmark::State& state) {
  const std::vector<kiv::ChatMessage> history = long_history();
  size_t bytes = 0;
  // Messages without content add nothing; the sum is reported as a counter so the time can be read
  // per byte.
  for (const auto& m : history) bytes += m.content ? m.content->size() : 0;
  for (auto _ : state) benchmark::DoNotOptimize(kiv::estimate_tokens(history));
  state.counters["content_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EstimateTokens)->Unit(benchmark::kMicrosecond);

}  // namespace
