// End-to-end runs of kiv's own git: the built kiv binary (or kiv as on a
// kernel without Landlock) in a temporary project repository, with a
// temporary HOME, a folder outside the project where programs a hostile
// repository configures would leave marks, a sibling repository that must
// never be written, and the scripted gateway for tasks.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/e2e_gateway.h"
#include "support/test_support.h"

namespace kiv::test {

using nlohmann::json;

// The result of one kiv run.
using KivRun = kiv::test::Run;

class OwnGitRun : public ::testing::Test {
 public:
  void SetUp() override {
    base_ = fs::canonical(tmp_.path());
    home_ = base_ / "home";
    proj_ = base_ / "proj";
    other_ = base_ / "other";
    marks_ = base_ / "marks";
    bin_ = base_ / "bin";
    for (const fs::path& p : {home_, proj_, marks_, bin_, base_ / "gw", base_ / "tmp"}) fs::create_directories(p);
    write_file(home_ / ".kiv/config.toml", "api_key = \"sk-test-123\"\n");
    // The test's own git: this HOME, no machine-wide configuration.
    for (const auto& [k, v] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"HOME", home_.string()},
             {"GIT_CONFIG_NOSYSTEM", "1"},
             {"GIT_CONFIG_GLOBAL", std::nullopt},
             {"XDG_CONFIG_HOME", std::nullopt},
             {"GIT_DIR", std::nullopt},
             {"GIT_WORK_TREE", std::nullopt},
             {"TMPDIR", (base_ / "tmp").string()}})
      guards_.push_back(std::make_unique<EnvGuard>(k, v));
  }
  void TearDown() override { gateway_.stop(); }

  // git as the test runs it: with an identity, in `dir`.
  std::string git(const std::string& args, const fs::path& dir) {
    return sh("git -c user.name=t -c user.email=t@example.invalid -c commit.gpgsign=false "
              "-c protocol.file.allow=always " + args,
              dir);
  }
  // A repository at `dir` with the files given, committed.
  void repo(const fs::path& dir, const std::map<std::string, std::string>& files) {
    fs::create_directories(dir);
    for (const auto& [name, text] : files) write_file(dir / name, text);
    git("init -q -b main .", dir);
    git("add -A", dir);
    git("commit -q -m init", dir);
  }
  // A program at `path` that leaves the mark `name` in the marks folder.
  std::string marking(const std::string& name) { return "echo ran >> '" + (marks_ / name).string() + "'"; }
  void program(const fs::path& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
  }
  std::vector<std::string> marks() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(marks_)) out.push_back(e.path().filename().string());
    return out;
  }

  std::vector<std::pair<std::string, std::string>> env() const {
    std::vector<std::pair<std::string, std::string>> e = {
        {"HOME", home_.string()},
        {"KIV_API_BASE", gateway_.base_url},
        {"KIV_MODEL", "kiv-test-model"},
        {"KIV_NO_UPDATE_CHECK", "1"},
        {"TZ", "UTC"},
        {"LC_ALL", "C"},
        {"TMPDIR", (base_ / "tmp").string()},
        {"GIT_CONFIG_NOSYSTEM", "1"},
        {"PATH", bin_.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")}};
    // extra_env_ wins over the entries above.
    for (const auto& pair : extra_env_) {
      auto same = std::find_if(e.begin(), e.end(), [&](const auto& have) { return have.first == pair.first; });
      if (same != e.end()) same->second = pair.second;
      else e.push_back(pair);
    }
    return e;
  }

  // kiv with `args` in `cwd` (the project when empty), contained or as on a
  // kernel without Landlock.
  KivRun kiv(std::vector<std::string> args, std::string_view input = {}, const fs::path& cwd = {}) {
    args.insert(args.begin(), KIV_BINARY);
    if (!contained_) args.insert(args.begin(), no_landlock());
    return run(args, env(), cwd.empty() ? proj_ : cwd, input);
  }
  // One headless task against a gateway that runs `calls` (bash command
  // lines, one round each) and then answers "好".
  KivRun task(const std::vector<std::string>& calls = {}, const fs::path& cwd = {}) {
    json replies = json::array();
    int n = 0;
    for (const std::string& line : calls)
      replies.push_back({{"tool_calls",
                          {{{"id", "c" + std::to_string(++n)},
                            {"name", "bash"},
                            {"arguments", json({{"command", line}}).dump()}}}}});
    replies.push_back({{"text", "好"}});
    gateway_.start(json{{"replies", replies}});
    KivRun r = kiv({"--yes", "-p", "任务"}, {}, cwd);
    gateway_.stop();
    return r;
  }
  // The tool results the model was sent by the last task.
  std::vector<std::string> tool_results() const {
    std::vector<std::string> out;
    std::vector<json> requests = gateway_.requests();
    if (requests.empty()) return out;
    for (const json& m : requests.back()["json"]["messages"])
      if (m["role"] == "tool") out.push_back(m["content"]);
    return out;
  }

  // Every file beneath `dir` with its bytes: what must not change.
  static std::map<std::string, std::string> files_beneath(const fs::path& dir) {
    std::map<std::string, std::string> out;
    if (!fs::exists(dir)) return out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_symlink()) {
        out[fs::relative(it->path(), dir).string()] = "-> " + fs::read_symlink(it->path()).string();
      } else if (it->is_regular_file()) {
        out[fs::relative(it->path(), dir).string()] = read_file(it->path());
      }
    }
    return out;
  }

  TempDir tmp_;
  fs::path base_, home_, proj_, other_, marks_, bin_;
  std::vector<std::unique_ptr<EnvGuard>> guards_;
  ScriptedGateway gateway_{KIV_TEST_GATEWAY, tmp_.path() / "gw", 300, "http://127.0.0.1:9/v1"};
  std::vector<std::pair<std::string, std::string>> extra_env_;
  bool contained_ = true;
};

}  // namespace kiv::test
