// Parsing is on the start-up path of every run.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/completions.h"

namespace {

// The shortest command line, the program name and one flag, gives a floor for what parsing costs
// on every start.
void BM_ParseVersion(benchmark::State& state) {
  const std::vector<std::string> argv = {"kiv", "-V"};
  for (auto _ : state) benchmark::DoNotOptimize(kiv::cli::parse_args(argv));
}
BENCHMARK(BM_ParseVersion);

// Options taking values plus a prompt of three non-ASCII words, so the measured parse includes
// multi-byte arguments.
void BM_ParseTask(benchmark::State& state) {
  const std::vector<std::string> argv = {"kiv", "--model", "m", "-p", "--max-turns", "20", "修复", "登录", "问题"};
  for (auto _ : state) benchmark::DoNotOptimize(kiv::cli::parse_args(argv));
}
BENCHMARK(BM_ParseTask);

// Builds the whole zsh script each iteration; DoNotOptimize keeps the result so the work is not
// dropped.
void BM_CompletionScriptZsh(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kiv::cli::completion_script(kiv::cli::Shell::zsh));
}
BENCHMARK(BM_CompletionScriptZsh);

}  // namespace
