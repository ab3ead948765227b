// Starting a line contained costs a fork, the confinement calls and the
// exec, where an unconfined start is one posix_spawn: the difference is
// paid on every read-only line the model runs.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "sandbox/sandbox.h"
#include "tools/shell.h"

namespace {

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

}  // namespace
