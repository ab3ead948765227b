// Resuming without an id reads every stored session, and checking the audit
// chain reads every record: both must stay linear in time and flat in
// memory. The fixture is 1,000 sessions of about 50 KB and an audit log of
// 100,000 records. With KIV_BENCH_HOME set it is made in that folder (as a
// home: .kiv/sessions, .kiv/audit.jsonl, and "project" as the directory of a
// fifth of the sessions) and kept, so that the built program can be measured
// against it; bench/store_figures.sh does so.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/paths.h"
#include "store/sessions.h"
#include "store/audit_log.h"

namespace {

namespace fs = std::filesystem;

constexpr int kSessions = 1000;
constexpr size_t kSessionBytes = 50 * 1024;
constexpr int kRecords = 100000;

fs::path make_fixture() {
  const char* given = std::getenv("KIV_BENCH_HOME");
  fs::path home = given && *given ? fs::path(given) : fs::temp_directory_path() / ("kiv-bench-store-" + std::to_string(::getpid()));
  fs::path sessions = home / ".kiv" / "sessions";
  fs::path project = home / "project";
  fs::create_directories(sessions);
  fs::create_directories(project);
  if (!fs::exists(sessions / "bench-999.json")) {
    for (int i = 0; i < kSessions; ++i) {
      kiv::Session s;
      s.id = "bench-" + std::to_string(i);
      s.cwd = i % 5 == 0 ? project.string() : "/elsewhere/" + std::to_string(i);
      s.model = "bench-model";
      s.created_ts = 1700000000 + static_cast<std::uint64_t>(i);
      s.updated_ts = s.created_ts + static_cast<std::uint64_t>((i * 7919) % kSessions);
      s.title = "会话 " + std::to_string(i);
      while (kiv::session_to_json(s).size() < kSessionBytes) {
        bool user = s.history.size() % 2 == 0;
        s.history.push_back({user ? "user" : "assistant", std::string(4000, user ? 'u' : 'a'), std::nullopt, std::nullopt});
      }
      std::ofstream(sessions / (s.id + ".json"), std::ios::binary) << kiv::session_to_json(s);
    }
  }
  fs::path log_path = home / ".kiv" / "audit.jsonl";
  if (!fs::exists(log_path)) {
    kiv::AuditLog log = kiv::open_audit_log(log_path);
    for (int i = 0; i < kRecords; ++i)
      kiv::append_audit_entry(log, "bash", "npm test -- --filter case" + std::to_string(i), "allow",
                              "命中允许规则 Bash(npm test:*)", "allow", 0);
  }
  return home;
}

const fs::path& fixture() {
  static const fs::path home = make_fixture();
  return home;
}

void BM_ResumeWithoutId(benchmark::State& state) {
  const fs::path& home = fixture();
  for (auto _ : state) {
    auto s = kiv::session_to_resume(home / ".kiv" / "sessions", home / "project");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_ResumeWithoutId)->Unit(benchmark::kMillisecond);

// The full listing, newest first, as the sessions page reads it.
void BM_ListAllSessions(benchmark::State& state) {
  const fs::path& home = fixture();
  for (auto _ : state) {
    std::vector<kiv::Session> all;
    kiv::visit_sessions(home / ".kiv" / "sessions", [&](kiv::Session&& s) { all.push_back(std::move(s)); });
    std::stable_sort(all.begin(), all.end(),
                     [](const kiv::Session& a, const kiv::Session& b) { return a.updated_ts > b.updated_ts; });
    benchmark::DoNotOptimize(all);
  }
}
BENCHMARK(BM_ListAllSessions)->Unit(benchmark::kMillisecond);

void BM_VerifyAuditChain100k(benchmark::State& state) {
  const fs::path& home = fixture();
  for (auto _ : state) {
    auto st = kiv::verify_audit_chain(home / ".kiv" / "audit.jsonl");
    if (!st.intact || st.records != kRecords) state.SkipWithError("the chain does not verify");
  }
  state.SetBytesProcessed(static_cast<int64_t>(fs::file_size(home / ".kiv" / "audit.jsonl")) *
                          static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_VerifyAuditChain100k)->Unit(benchmark::kMillisecond);

// Large records (long reasons, as a tool's whole output gives them): 400 of
// about 128 KB with escapes and Chinese text, 50 MB in all. The figure that
// counts is the bytes per second.
constexpr int kLargeRecords = 400;

fs::path make_large_log() {
  fs::path path = fixture() / ".kiv" / "audit-large.jsonl";
  if (!fs::exists(path)) {
    std::string reason;
    while (reason.size() < 128 * 1024) reason += "输出行 \"quoted\" with a tab\tand a path /usr/lib/x86_64\n";
    kiv::AuditLog log = kiv::open_audit_log(path);
    for (int i = 0; i < kLargeRecords; ++i)
      kiv::append_audit_entry(log, "bash", "make check " + std::to_string(i), "allow", reason, "allow", 0);
  }
  return path;
}

void BM_VerifyAuditChainLargeRecords(benchmark::State& state) {
  static const fs::path path = make_large_log();
  const auto bytes = static_cast<int64_t>(fs::file_size(path));
  for (auto _ : state) {
    auto st = kiv::verify_audit_chain(path);
    if (!st.intact || st.records != kLargeRecords) state.SkipWithError("the chain does not verify");
  }
  state.SetBytesProcessed(bytes * static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_VerifyAuditChainLargeRecords)->Unit(benchmark::kMillisecond);

}  // namespace
