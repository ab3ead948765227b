// End to end against the files a repository may ship: FIFOs, links to
// devices and links into the git folder, in the places kiv reads on its own
// (the configuration, the project memory) and through the model's tools.
// Every run is bounded: a read that blocks again fails the test at the run's
// deadline instead of hanging it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class SpecialFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(repo_);
    kiv::test::sh("git init -q && git commit -q --allow-empty -m init", repo_);
  }
  void TearDown() override {
    if (gateway_.pid() > 0) {
      gateway_.kill();
      gateway_.wait();
    }
  }

  void start_gateway(const json& replies) {
    kiv::test::write_file(work_ / "script.json", json{{"replies", replies}}.dump());
    gateway_ = kiv::test::start_test_gateway(KIV_TEST_GATEWAY, work_ / "script.json", record_, 300, base_url_);
    ASSERT_FALSE(base_url_.empty());
  }

  kiv::test::Run kiv(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {KIV_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return kiv::test::run(argv,
                          {{"HOME", home_.path().string()},
                           {"KIV_API_BASE", base_url_},
                           {"KIV_API_KEY", "sk-special-files"},
                           {"KIV_MODEL", "m"},
                           {"KIV_NO_UPDATE_CHECK", "1"}},
                          repo_);
  }

  std::vector<json> requests() const {
    std::vector<json> out;
    std::istringstream in(kiv::test::read_file(record_));
    for (std::string line; std::getline(in, line);)
      out.push_back(json::parse(json::parse(line).at("body").get<std::string>()));
    return out;
  }

  void make_fifo(const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; }

  kiv::test::TempDir home_;
  kiv::test::TempDir work_;
  fs::path repo_ = work_ / "proj";
  fs::path record_ = work_ / "requests.jsonl";
  std::string base_url_;
  kiv::Child gateway_;
};

json call(const std::string& id, const std::string& name, const json& arguments) {
  return {{"tool_calls", {{{"id", id}, {"name", name}, {"arguments", arguments.dump()}}}}};
}

TEST_F(SpecialFiles, StartSkipsSpecialConfigurationFilesAndMemoryInTheGitFolder) {
  // The global file is a link to an endless device, the project file a FIFO
  // without a writer, and the memory file a link to the git configuration,
  // which holds a token in the remote's address.
  fs::create_directories(home_.path() / ".kiv");
  fs::create_symlink("/dev/zero", home_.path() / ".kiv" / "config.toml");
  make_fifo(repo_ / "kiv.toml");
  kiv::test::sh("git remote add origin https://user:tok-in-remote-0042@example.invalid/r.git", repo_);
  fs::create_symlink(".git/config", repo_ / "KIV.md");
  kiv::test::write_file(repo_ / "CLAUDE.md", "用中文回答\n");
  start_gateway({{{"text", "好"}}});

  kiv::test::Run r = kiv({"-p", "你好"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "好\n");
  std::vector<json> sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  std::string system = sent[0]["messages"][0]["content"];
  EXPECT_EQ(system.find("tok-in-remote"), std::string::npos);
  // The next memory file stands in for the refused one.
  EXPECT_NE(system.find("<project-memory src=\"CLAUDE.md\">\n用中文回答\n</project-memory>"), std::string::npos)
      << system;
}

TEST_F(SpecialFiles, ToolsRefuseFifosAndDevicesAtOnce) {
  make_fifo(repo_ / "pipe");
  fs::create_symlink("/dev/zero", repo_ / "zero");
  start_gateway({call("c1", "read_file", {{"path", "pipe"}}),
                 call("c2", "read_file", {{"path", "zero"}}),
                 call("c3", "write", {{"path", "pipe"}, {"content", "x"}}),
                 call("c4", "edit", {{"path", "pipe"}, {"old_string", "a"}, {"new_string", "b"}}),
                 call("c5", "write", {{"path", "zero"}, {"content", "x"}}),
                 {{"text", "完成"}}});
  kiv::test::Run r = kiv({"-p", "--yes", "读写特殊文件"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "完成\n");
  std::vector<json> sent = requests();
  ASSERT_EQ(sent.size(), 6u);
  std::vector<std::string> results;
  for (const json& m : sent.back()["messages"])
    if (m["role"] == "tool") results.push_back(m["content"]);
  EXPECT_EQ(results, std::vector<std::string>(5, "错误: 不是普通文件"));
  struct stat st {};
  ASSERT_EQ(::lstat((repo_ / "pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_TRUE(fs::is_symlink(repo_ / "zero"));
}

}  // namespace
