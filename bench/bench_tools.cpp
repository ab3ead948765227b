// The cost of the model's tools: the shell runner's spawn overhead, and
// list_dir and grep on a generated tree of 50,000 files.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tools/builtin_tools.h"
#include "tools/shell.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A tree of 100 folders with 500 small files each, made once and removed at
// exit; one folder holds all 50,000 names flat for list_dir.
struct Tree {
  fs::path root;
  Tree() {
    std::string tmpl = (fs::temp_directory_path() / "kiv-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    const std::string body = "int value = 42;\nconst char* name = \"kiv\";\nreturn value;\n";
    for (int d = 0; d < 100; ++d) {
      fs::path dir = root / "tree" / ("dir" + std::to_string(d));
      fs::create_directories(dir);
      for (int f = 0; f < 500; ++f) {
        fs::path file = dir / ("file" + std::to_string(f) + ".c");
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::string text = body + (d == 42 && f == 7 ? "needle_marker\n" : "");
        (void)!::write(fd, text.data(), text.size());
        ::close(fd);
      }
    }
    fs::create_directories(root / "flat");
    for (int f = 0; f < 50000; ++f) {
      int fd = ::open((root / "flat" / ("entry" + std::to_string(f))).c_str(), O_WRONLY | O_CREAT, 0644);
      ::close(fd);
    }
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

const Tree& tree() {
  static Tree t;
  return t;
}

void BM_RunShellCommandTrue(benchmark::State& state) {
  fs::path dir = fs::temp_directory_path();
  for (auto _ : state) benchmark::DoNotOptimize(kiv::run_shell_command(std::nullopt, dir, "true"));
}
BENCHMARK(BM_RunShellCommandTrue)->Unit(benchmark::kMillisecond);

// The floor: what starting and reaping "sh -c true" costs on this system
// without pipes, deadline or result text.
void BM_BareSpawnTrue(benchmark::State& state) {
  char sh[] = "sh", flag[] = "-c", cmd[] = "true";
  char* argv[] = {sh, flag, cmd, nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (::posix_spawnp(&pid, "sh", nullptr, nullptr, argv, environ) == 0) {
      int status;
      ::waitpid(pid, &status, 0);
    }
  }
}
BENCHMARK(BM_BareSpawnTrue)->Unit(benchmark::kMillisecond);

void BM_ListDirFlat50k(benchmark::State& state) {
  std::vector<kiv::TodoItem> todos;
  const fs::path& root = tree().root;  // built before the clock runs
  for (auto _ : state)
    benchmark::DoNotOptimize(kiv::execute_builtin_tool(kiv::ListDirCall{"flat"}, root, todos));
}
BENCHMARK(BM_ListDirFlat50k)->Unit(benchmark::kMillisecond);

void BM_GrepRare(benchmark::State& state) {
  auto program = static_cast<kiv::SearchProgram>(state.range(0));
  const fs::path& root = tree().root;
  for (auto _ : state)
    benchmark::DoNotOptimize(kiv::search_with(program, "needle_marker", std::string("tree"), root));
}
BENCHMARK(BM_GrepRare)->Arg(static_cast<int>(kiv::SearchProgram::rg))
    ->Arg(static_cast<int>(kiv::SearchProgram::grep))->Unit(benchmark::kMillisecond);

// Every line of every file matches: only the first lines are kept.
void BM_GrepEverything(benchmark::State& state) {
  auto program = static_cast<kiv::SearchProgram>(state.range(0));
  const fs::path& root = tree().root;
  for (auto _ : state) benchmark::DoNotOptimize(kiv::search_with(program, "e", std::string("tree"), root));
}
BENCHMARK(BM_GrepEverything)->Arg(static_cast<int>(kiv::SearchProgram::rg))
    ->Arg(static_cast<int>(kiv::SearchProgram::grep))->Unit(benchmark::kMillisecond);

}  // namespace
