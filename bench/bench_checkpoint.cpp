// A checkpoint runs before every task: this measures one on a committed
// repository of 20,000 files, after a first checkpoint has warmed the caches,
// and the git steps it is made of.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/paths.h"
#include "base/process.h"
#include "base/error.h"
#include "store/checkpoints.h"

namespace {

namespace fs = std::filesystem;

// Plain git in the bench's own repository: the set-up and the steps a
// checkpoint is made of, measured one by one.
void run_git(const fs::path& root, const std::vector<std::string>& args,
             std::optional<std::pair<std::string, std::string>> env = std::nullopt) {
  kiv::SpawnOptions options;
  options.argv = {"git"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = root.string();
  if (env) options.set_env.push_back(*env);
  kiv::RunResult r = kiv::run_process(options);
  if (!r.status.success()) throw kiv::Error("git failed: " + r.err);
}



constexpr int kDirs = 200;
constexpr int kFilesPerDir = 100;

class BenchRepo {
 public:
  BenchRepo() {
    std::string tmpl = (fs::temp_directory_path() / "kiv-bench-ckpt-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    root_ = tmpl;
    ::setenv("GIT_AUTHOR_NAME", "Kiv Bench", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "bench@example.invalid", 1);
    ::setenv("GIT_COMMITTER_NAME", "Kiv Bench", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "bench@example.invalid", 1);
    for (int d = 0; d < kDirs; ++d) {
      fs::path dir = root_ / ("pkg" + std::to_string(d));
      fs::create_directories(dir);
      for (int f = 0; f < kFilesPerDir; ++f) {
        std::ofstream out(dir / ("file" + std::to_string(f) + ".txt"));
        for (int line = 0; line < 8; ++line) out << "package " << d << " file " << f << " line " << line << "\n";
      }
    }
    run_git(root_, {"init", "-q"});
    run_git(root_, {"add", "-A"});
    run_git(root_, {"-c", "gc.auto=0", "commit", "-q", "-m", "init"});
    run_git(root_, {"gc", "-q"});  // objects packed, as in a repository in use
    // A few changes of the kind a task leaves behind.
    std::ofstream(root_ / "pkg0" / "file0.txt") << "changed\n";
    std::ofstream(root_ / "untracked.txt") << "new\n";
  }
  ~BenchRepo() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

// CPU time (user + system) used by reaped children so far, in milliseconds:
// a figure that a busy machine disturbs far less than the wall time.
double children_cpu_ms() {
  struct rusage ru {};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

void report_children_cpu(benchmark::State& state, double start) {
  state.counters["git_cpu_ms"] =
      benchmark::Counter((children_cpu_ms() - start) / static_cast<double>(state.iterations()));
}

BenchRepo& repo() {
  static BenchRepo r;
  return r;
}

void BM_CheckpointWarm(benchmark::State& state) {
  auto root = repo().root();
  if (!kiv::create_checkpoint(root, "warm-up")) state.SkipWithError("checkpoint failed");
  double start = children_cpu_ms();
  for (auto _ : state) {
    auto id = kiv::create_checkpoint(root, "bench");
    benchmark::DoNotOptimize(id);
  }
  report_children_cpu(state, start);
}
BENCHMARK(BM_CheckpointWarm)->Unit(benchmark::kMillisecond)->Iterations(10);

// The steps one by one, to see which dominates.
void BM_StepAddFreshIndex(benchmark::State& state) {
  auto root = repo().root();
  fs::path index = fs::temp_directory_path() / "kiv-bench-index";
  double start = children_cpu_ms();
  for (auto _ : state) {
    fs::remove(index);
    run_git(root, {"add", "-A"}, std::pair<std::string, std::string>{"GIT_INDEX_FILE", index.string()});
  }
  report_children_cpu(state, start);
  fs::remove(index);
}
BENCHMARK(BM_StepAddFreshIndex)->Unit(benchmark::kMillisecond)->Iterations(10);

// The same step on a copy of the repository's index, as checkpoints do.
void BM_StepAddCopiedIndex(benchmark::State& state) {
  auto root = repo().root();
  fs::path index = fs::temp_directory_path() / "kiv-bench-index";
  double start = children_cpu_ms();
  for (auto _ : state) {
    fs::remove(index);
    fs::copy_file(root / ".git" / "index", index);
    fs::last_write_time(index, fs::last_write_time(root / ".git" / "index"));
    run_git(root, {"add", "-A"}, std::pair<std::string, std::string>{"GIT_INDEX_FILE", index.string()});
  }
  report_children_cpu(state, start);
  fs::remove(index);
}
BENCHMARK(BM_StepAddCopiedIndex)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_StepWriteTree(benchmark::State& state) {
  auto root = repo().root();
  fs::path index = fs::temp_directory_path() / "kiv-bench-index";
  run_git(root, {"add", "-A"}, std::pair<std::string, std::string>{"GIT_INDEX_FILE", index.string()});
  double start = children_cpu_ms();
  for (auto _ : state) {
    run_git(root, {"write-tree"}, std::pair<std::string, std::string>{"GIT_INDEX_FILE", index.string()});
  }
  report_children_cpu(state, start);
  fs::remove(index);
}
BENCHMARK(BM_StepWriteTree)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_StepSmallGitCall(benchmark::State& state) {
  auto root = repo().root();
  double start = children_cpu_ms();
  for (auto _ : state) run_git(root, {"rev-parse", "--verify", "-q", "HEAD"});
  report_children_cpu(state, start);
}
BENCHMARK(BM_StepSmallGitCall)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
