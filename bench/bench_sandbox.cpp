// Starting a line contained costs a fork, the confinement calls and the
// exec, where an unconfined start is one posix_spawn: the difference is
// paid on every read-only line the model runs, in a plain folder and in a
// git project (whose git folders are granted too). A process's first
// contained line also prepares what later ones reuse (the kernel's rules;
// as root, the parts of /etc anyone may read), paid once per run. Run it
// as root and as an ordinary user (setpriv --reuid=nobody --regid=nogroup
// --clear-groups): as root /etc is granted file by file.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/paths.h"
#include "base/process.h"
#include "base/temp_folder.h"
#include "sandbox/sandbox.h"
#include "tools/shell.h"

namespace {

constexpr const char* kOneLine = "KIV_BENCH_ONE_LINE";

// CPU time of this process and of its ended children, in milliseconds: a
// line's cost is mostly in the child (its confinement steps) and in the
// parent's preparation.
double cpu_ms() {
  double ms = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    struct rusage u {};
    ::getrusage(who, &u);
    ms += (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
  }
  return ms;
}

// A project of a few files, plain or a git repository with one commit.
const std::filesystem::path& project(bool git) {
  static std::map<bool, kiv::TempFolder>* made = new std::map<bool, kiv::TempFolder>;
  auto [at, fresh] = made->try_emplace(git, kiv::temp_dir(), git ? "kiv-bench-git-" : "kiv-bench-plain-");
  if (fresh) {
    const auto& dir = at->second.path();
    std::filesystem::create_directories(dir / "src");
    for (const char* name : {"README.md", "src/a.txt", "src/b.txt"}) std::ofstream(dir / name) << name << "\n";
    if (git) {
      kiv::SpawnOptions o;
      o.argv = {"/bin/sh", "-c",
                "git init -q && git add -A && git -c user.name=b -c user.email=b@b.invalid commit -qm one"};
      o.cwd = dir.string();
      o.in = o.out = o.err = kiv::Stdio::null;
      kiv::run_process(o);
    }
  }
  return at->second.path();
}

// One line after another in the project (arg 0: plain, 1: git), each
// started plain or contained; cpu_ms is the CPU time per line of this
// process and its children.
void run_line(benchmark::State& state, kiv::Containment how) {
  if (how == kiv::Containment::read_only && !kiv::sandbox::in_force()) {
    state.SkipWithError("the kernel offers no containment here");
    return;
  }
  const auto& dir = project(state.range(0) != 0);
  // The first start prepares the confinement of the project.
  kiv::run_shell_command(10, dir, "true", kiv::ShellInput::none, how);
  const double before = cpu_ms();
  for (auto _ : state) {
    auto r = kiv::run_shell_command(10, dir, "true", kiv::ShellInput::none, how);
    benchmark::DoNotOptimize(r);
  }
  state.counters["cpu_ms"] = (cpu_ms() - before) / static_cast<double>(state.iterations());
}

void BM_StartLine(benchmark::State& state) { run_line(state, kiv::Containment::none); }
BENCHMARK(BM_StartLine)->ArgName("git")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_StartContainedLine(benchmark::State& state) { run_line(state, kiv::Containment::read_only); }
BENCHMARK(BM_StartContainedLine)->ArgName("git")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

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
