// End-to-end runs of the one-shot subcommands: the built kiv binary with a
// temporary HOME, TZ=UTC and a temporary git repository as its project. One
// headless task against the scripted gateway seeds a session, a checkpoint
// and audit records where a test needs them.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "support/test_support.h"

namespace kiv::test {

using nlohmann::json;

using Result = Run;

inline fs::path fixture_path(const std::string& name) { return source_dir() / "tests" / "commands" / name; }

class Subcommands : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(repo_);
    write_file(repo_ / "a.txt", "原始内容\n");
    git("init -q && git add -A && git commit -qm init");
  }

  void TearDown() override {
    if (gateway_.pid() > 0) {
      gateway_.kill();
      gateway_.wait();
    }
  }

  std::string git(const std::string& args) { return sh("git " + args, repo_); }

  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"HOME", home_.path().string()},
            {"TZ", "UTC"},
            {"KIV_API_BASE", base_url_},
            {"KIV_MODEL", "kiv-test-model"},
            {"KIV_NO_UPDATE_CHECK", "1"},
            {"GIT_AUTHOR_NAME", "Kiv Test"},
            {"GIT_AUTHOR_EMAIL", "kiv@test.invalid"},
            {"GIT_COMMITTER_NAME", "Kiv Test"},
            {"GIT_COMMITTER_EMAIL", "kiv@test.invalid"}};
  }

  Result kiv(std::vector<std::string> args, std::string_view input = {}) { return kiv_in(repo_, std::move(args), input); }

  Result kiv_in(const fs::path& cwd, std::vector<std::string> args, std::string_view input = {}) {
    args.insert(args.begin(), KIV_BINARY);
    return run(args, env(), cwd, input);
  }

  // One headless task whose bash call edits the tracked file and creates a
  // new one: a checkpoint before it, audit records and a saved session.
  void seed_task() {
    json script = {{"replies",
                    {{{"tool_calls",
                       {{{"id", "call_1"},
                         {"name", "bash"},
                         {"arguments", json({{"command", "printf '改过\\n' > a.txt; printf '新的\\n' > new.txt"}}).dump()}}}}},
                     {{"text", "改好了"}}}}};
    write_file(work_ / "script.json", script.dump());
    gateway_ = start_test_gateway(KIV_TEST_GATEWAY, work_ / "script.json", std::nullopt, 120, base_url_);
    ASSERT_FALSE(base_url_.empty());
    Result r = kiv({"--yes", "-p", "改一下文件"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(read_file(repo_ / "a.txt"), "改过\n");
    gateway_.kill();
    gateway_.wait();
    gateway_ = Child();
  }

  fs::path sessions_dir() const { return home_.path() / ".kiv" / "sessions"; }
  fs::path audit_path() const { return home_.path() / ".kiv" / "audit.jsonl"; }

  std::vector<json> audit_records() const {
    std::vector<json> out;
    if (!fs::exists(audit_path())) return out;
    for (const std::string& line : lines_of(read_file(audit_path()))) out.push_back(json::parse(line));
    return out;
  }

  std::string checkpoint_id() { return git("for-each-ref --format='%(refname:strip=3)' refs/kiv/ckpt/"); }

  TempDir home_;
  TempDir work_;
  fs::path repo_ = work_ / "proj";
  std::string base_url_ = "http://127.0.0.1:9/v1";
  Child gateway_;
};

}  // namespace kiv::test
