// The permission decision runs on every tool call and every decision is
// recorded: both must stay cheap.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "sandbox/sandbox.h"
#include "store/audit_log.h"
#include "trust/decision.h"

namespace {

kiv::RuleSet make_rules() {
  kiv::RuleSet set;
  set.project_root = "/work/app";
  kiv::build_rule_sets(set, {"Bash(npm test:*)", "Bash(cargo build:*)", "Read(~/notes/**)"},
                       {"Bash(git commit:*)"}, {"Bash(npm publish:*)", "Read(**/.env)"});
  return set;
}

void BM_DecideOneLine(benchmark::State& state) {
  auto rules = make_rules();
  for (auto _ : state) {
    auto d = kiv::decide_permission(rules, kiv::ActionKind::bash, "git diff --stat HEAD~1 -- src/main.rs");
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_DecideOneLine);

void BM_DecidePipeline20(benchmark::State& state) {
  auto rules = make_rules();
  std::string line = "cat src/main.rs";
  const char* stages[] = {"grep -v '^#'", "sed -e 's/a/b/'", "sort", "uniq -c", "head -n 50"};
  for (int i = 1; i < 20; ++i) line += std::string(" | ") + stages[i % 5];
  for (auto _ : state) {
    auto d = kiv::decide_permission(rules, kiv::ActionKind::bash, line);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_DecidePipeline20);

// A typical line of a model: a reader of the project piped into a filter.
void BM_DecideTypicalLine(benchmark::State& state) {
  auto rules = make_rules();
  rules.project_root = std::filesystem::current_path().string();
  for (auto _ : state) {
    auto d = kiv::decide_permission(rules, kiv::ActionKind::bash, "grep -rn 'TODO' src | head -n 20");
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_DecideTypicalLine);

// A nested line: a wrapper running a shell script with a pipeline.
void BM_DecideNestedLine(benchmark::State& state) {
  auto rules = make_rules();
  rules.project_root = std::filesystem::current_path().string();
  for (auto _ : state) {
    auto d = kiv::decide_permission(rules, kiv::ActionKind::bash,
                                    "timeout 60 bash -c 'npm test 2>&1 | tail -n 40'");
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_DecideNestedLine);

// Heavily nested: two wrappers, a shell script holding a list, a
// substitution and readers of project files.
void BM_DecideDeeplyNestedLine(benchmark::State& state) {
  auto rules = make_rules();
  rules.project_root = std::filesystem::current_path().string();
  const char* line =
      "timeout 30 bash -lc 'cat src/main.rs | grep -c \"fn \" && echo \"$(git log --oneline -3)\"' "
      "&& nohup env LANG=C wc -l src/main.rs";
  for (auto _ : state) {
    auto d = kiv::decide_permission(rules, kiv::ActionKind::bash, line);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_DecideDeeplyNestedLine);

// A glob operand expanded inside the project (run from the source tree).
void BM_DecideGlobLine(benchmark::State& state) {
  auto rules = make_rules();
  rules.project_root = std::filesystem::current_path().string();
  for (auto _ : state) {
    auto d = kiv::decide_permission(rules, kiv::ActionKind::bash, "wc -l src/trust/*.cpp | tail -n 1");
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_DecideGlobLine);

// A git read: the repository's and the user's configuration are checked.
void BM_DecideGitReadLine(benchmark::State& state) {
  auto rules = make_rules();
  rules.project_root = std::filesystem::current_path().string();
  for (auto _ : state) {
    auto d = kiv::decide_permission(rules, kiv::ActionKind::bash, "git log --oneline -5 | head -n 3");
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_DecideGitReadLine);

// The same git read decided where it runs contained and where it does
// not: what containment adds to a decision (the grants it resolves).
void decide_git_read(benchmark::State& state, bool contained) {
  kiv::sandbox::override_in_force(contained);
  auto rules = make_rules();
  rules.project_root = std::filesystem::current_path().string();
  for (auto _ : state) {
    auto d = kiv::decide_permission(rules, kiv::ActionKind::bash, "git log --oneline -5 | head -n 3");
    benchmark::DoNotOptimize(d);
  }
  kiv::sandbox::override_in_force(std::nullopt);
}

void BM_DecideGitReadContained(benchmark::State& state) { decide_git_read(state, true); }
BENCHMARK(BM_DecideGitReadContained);

void BM_DecideGitReadUncontained(benchmark::State& state) { decide_git_read(state, false); }
BENCHMARK(BM_DecideGitReadUncontained);

void BM_DecideRead(benchmark::State& state) {
  auto rules = make_rules();
  for (auto _ : state) {
    auto d = kiv::decide_permission(rules, kiv::ActionKind::read, "src/trust/decision.cpp");
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_DecideRead);

void BM_AuditAppend(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / ("kiv-bench-audit-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  kiv::AuditLog log;
  log.path = dir / "audit.jsonl";
  for (auto _ : state) {
    kiv::append_audit_entry(log, "bash", "git diff --stat HEAD~1 -- src/main.rs", "allow", "全部命令段安全",
                            "allow", 0);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AuditAppend);

}  // namespace
