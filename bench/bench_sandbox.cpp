// Starting a line contained costs a fork, the confinement calls and the
// exec, where an unconfined start is one posix_spawn: the difference is
// paid on every read-only line the model runs. A process's first contained
// line also prepares what later ones reuse (as root, the parts of /etc
// anyone may read), paid once per run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/process.h"
#include "sandbox/sandbox.h"
#include "tools/shell.h"

namespace {

constexpr const char* kOneLine = "KIV_BENCH_ONE_LINE";

void run_line(benchmark::State& state, kiv::Containment how) {
  if (how == kiv::Containment::read_only && !kiv::sandbox::in_force()) {
    state.SkipWithError("the kernel offers no containment here");
    return;
  }
  auto dir = std::filesystem::current_path();
  // The first start prepares the confinement of the project.
  kiv::run_shell_command(10, dir, "true", kiv::ShellInput::none, how);
  for (auto _ : state) {
    auto r = kiv::run_shell_command(10, dir, "true", kiv::ShellInput::none, how);
    benchmark::DoNotOptimize(r);
  }
}

void BM_StartLine(benchmark::State& state) { run_line(state, kiv::Containment::none); }
BENCHMARK(BM_StartLine)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_StartContainedLine(benchmark::State& state) { run_line(state, kiv::Containment::read_only); }
BENCHMARK(BM_StartContainedLine)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A new process of this program that runs one line and ends.
void first_line(benchmark::State& state, const char* how) {
  if (std::strcmp(how, "contained") == 0 && !kiv::sandbox::in_force()) {
    state.SkipWithError("the kernel offers no containment here");
    return;
  }
  kiv::SpawnOptions o;
  o.argv = {"/proc/self/exe"};
  o.set_env = {{kOneLine, how}};
  o.in = o.out = o.err = kiv::Stdio::null;
  for (auto _ : state) {
    auto r = kiv::run_process(o);
    if (!r.status.success()) state.SkipWithError("the line failed");
  }
}

void BM_ProcessWithOneLine(benchmark::State& state) { first_line(state, "plain"); }
BENCHMARK(BM_ProcessWithOneLine)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ProcessWithOneContainedLine(benchmark::State& state) { first_line(state, "contained"); }
BENCHMARK(BM_ProcessWithOneContainedLine)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (const char* how = std::getenv(kOneLine)) {
    const auto containment = std::strcmp(how, "contained") == 0 ? kiv::Containment::read_only
                                                                 : kiv::Containment::none;
    auto r = kiv::run_shell_command(10, std::filesystem::current_path(), "true", kiv::ShellInput::none,
                                    containment);
    return r.exit_code == 0 ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
