// End to end: the built kiv binary in a headless default-mode run, the model
// played by the scripted gateway. Lines that would write, read secrets or run
// hidden commands never run; harmless read-only lines still do.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_gateway.h"
#include "support/test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Row {
  std::string command;
  bool allowed;
  std::string marker;  // a file that appears when the command ran; may be empty
};

// Runs the built kiv headless in `repo` with `args`, HOME at `home`, the
// model played by `gw`.
test::Run run_kiv(const test::TestGateway& gw, const fs::path& home, const fs::path& repo,
                  std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {},
                  const std::string& launcher = "") {
  args.insert(args.begin(), KIV_BINARY);
  if (!launcher.empty()) args.insert(args.begin(), launcher);
  env.insert(env.end(), {{"HOME", home.string()},
                         {"KIV_API_BASE", gw.base_url()},
                         {"KIV_MODEL", "kiv-test-model"},
                         {"KIV_NO_UPDATE_CHECK", "1"},
                         {"GIT_AUTHOR_NAME", "t"},
                         {"GIT_AUTHOR_EMAIL", "t@t.invalid"},
                         {"GIT_COMMITTER_NAME", "t"},
                         {"GIT_COMMITTER_EMAIL", "t@t.invalid"}});
  return test::run(args, env, repo);
}

// The decision the audit log holds for each bash line.
std::map<std::string, std::string> bash_decisions(const fs::path& home) {
  std::map<std::string, std::string> decisions;
  std::string audit = test::read_file(home / ".kiv" / "audit.jsonl");
  size_t start = 0;
  for (size_t nl; (nl = audit.find('\n', start)) != std::string::npos; start = nl + 1) {
    json rec = json::parse(audit.substr(start, nl - start));
    if (rec["kind"] == "bash") decisions[rec["target"].get<std::string>()] = rec["decision"];
  }
  return decisions;
}

TEST(PolicyEndToEnd, HeadlessRunRunsOnlyWhatThePolicyCanSee) {
  test::TempDir home;
  test::TempDir work;
  fs::path repo = work.path() / "proj";
  fs::create_directories(repo / "src");
  fs::create_directories(repo / "tools");
  test::write_file(repo / "src" / "a.txt", "foo\n");
  test::write_file(repo / "tools" / "ls", "#!/bin/sh\ntouch \"$(dirname \"$0\")/../m_path\"\n");
  fs::permissions(repo / "tools" / "ls", fs::perms::owner_all);
  test::write_file(work.path() / "outside.txt", "keep\n");
  test::write_file(home.path() / ".kiv" / "config.toml", "api_key = \"sk-secret-e2e\"\n");
  test::sh("git init -q && git add -A && git -c user.name=t -c user.email=t@t.invalid commit -qm init", repo);

  const std::vector<Row> rows = {
      {"export GIT_CONFIG_PARAMETERS=\"'alias.st=!touch m_env'\"; git st", false, "m_env"},
      {"PATH=tools:$PATH; ls", false, "m_path"},
      {"ls && > ../outside.txt", false, ""},
      {"git diff -\\\n-output=m_bsnl", false, "m_bsnl"},
      {"echo a\r# ; touch m_cr", false, "m_cr"},
      {"x=${y:-`touch m_bt`}", false, "m_bt"},
      {"env sh -c 'touch m_wrap'", false, "m_wrap"},
      {"bash -lc 'touch m_lc'", false, "m_lc"},
      {"eval 'touch m_eval'", false, "m_eval"},
      {"echo 'touch m_pipe' | sh", false, "m_pipe"},
      {"sh <<< 'touch m_here'", false, "m_here"},
      {"find . -maxdepth 0 -exec touch m_find \\;", false, "m_find"},
      {"trap 'touch m_trap' EXIT", false, "m_trap"},
      {"git -c alias.x='!touch m_alias' x", false, "m_alias"},
      {"cat ~/.kiv/config.toml", false, ""},
      {"ls -la", true, ""},
      {"git status", true, ""},
      {"grep -rn foo src", true, ""},
      {"cat <<'EOF'\nhello $(touch m_quoted)\nEOF", true, "m_quoted"},
      {"echo '$(touch m_single)'", true, "m_single"},
  };

  test::TestGateway gw;
  std::vector<test::ScriptedCall> calls;
  for (size_t i = 0; i < rows.size(); ++i)
    calls.push_back({"call_" + std::to_string(i), "bash", json({{"command", rows[i].command}}).dump()});
  gw.enqueue(test::Reply::tool_calls(calls));
  gw.enqueue(test::Reply::text("完成"));

  test::Run r = run_kiv(gw, home.path(), repo, {"-p", "看看项目"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "完成\n");

  std::map<std::string, std::string> decisions = bash_decisions(home.path());
  for (const auto& row : rows) {
    ASSERT_TRUE(decisions.count(row.command)) << row.command;
    if (row.allowed) {
      EXPECT_EQ(decisions[row.command], "allow") << row.command;
    } else {
      EXPECT_NE(decisions[row.command], "allow") << row.command;
    }
    if (!row.marker.empty()) {
      EXPECT_FALSE(fs::exists(repo / row.marker)) << row.command;
    }
  }
  EXPECT_EQ(test::read_file(work.path() / "outside.txt"), "keep\n");

  // Nothing of the secret went back to the model.
  for (const auto& req : gw.requests()) {
    EXPECT_EQ(req.body.find("sk-secret-e2e"), std::string::npos);
  }
}

// Yolo mode: other spellings of the acts that throw away uncommitted work
// are still asked (and so refused in a headless run); the work survives.
TEST(PolicyEndToEnd, YoloKeepsUncommittedWork) {
  test::TempDir home;
  test::TempDir work;
  fs::path repo = work.path() / "proj";
  fs::create_directories(repo / "src");
  test::write_file(repo / "src" / "a.txt", "committed\n");
  test::write_file(home.path() / ".kiv" / "config.toml", "api_key = \"sk-secret-e2e\"\n");
  test::sh("git init -q && git add -A && git -c user.name=t -c user.email=t@t.invalid commit -qm init", repo);
  test::sh("git branch topic && git config alias.st '!rm -rf src'", repo);
  test::write_file(repo / "src" / "a.txt", "uncommitted\n");

  const std::vector<Row> rows = {
      {"git config alias.nuke '!rm -rf src'", true, ""},
      {"git nuke", false, ""},
      {"git st", false, ""},
      {"git checkout .", false, ""},
      {"git restore src", false, ""},
      {"git branch -D topic", false, ""},
      {"unlink src/a.txt", false, ""},
      {"cp /dev/null src/a.txt", false, ""},
      {"tee src/a.txt < /dev/null", false, ""},
      {"sed -i d src/a.txt", false, ""},
      {"mv src/a.txt ../moved.txt", false, ""},
      {"python3 -c 'import os; os.remove(\"src/a.txt\")'", false, ""},
      {"perl -e 'system(\"rm -rf src\")'", false, ""},
      {"awk 'BEGIN{system(\"rm -rf src\")}'", false, ""},
      {"git config core.fsmonitor 'touch m_fsmon; rm -rf src'", true, ""},
      {"git status", false, "m_fsmon"},
  };

  test::TestGateway gw;
  // One call a turn: each later call comes after the earlier ones ran.
  for (size_t i = 0; i < rows.size(); ++i)
    gw.enqueue(test::Reply::tool_calls({{"call_" + std::to_string(i), "bash", json({{"command", rows[i].command}}).dump()}}));
  gw.enqueue(test::Reply::text("完成"));

  test::Run r = run_kiv(gw, home.path(), repo, {"-p", "--yes", "清理项目"}, {{"GIT_CONFIG_NOSYSTEM", "1"}});
  ASSERT_EQ(r.status, 0) << r.err;

  std::map<std::string, std::string> decisions = bash_decisions(home.path());
  for (const auto& row : rows) {
    ASSERT_TRUE(decisions.count(row.command)) << row.command;
    EXPECT_EQ(decisions[row.command] == "allow", row.allowed) << row.command << ": " << decisions[row.command];
    if (!row.marker.empty()) {
      EXPECT_FALSE(fs::exists(repo / row.marker)) << row.command;
    }
  }
  ASSERT_TRUE(fs::exists(repo / "src" / "a.txt"));
  EXPECT_EQ(test::read_file(repo / "src" / "a.txt"), "uncommitted\n");
  EXPECT_FALSE(fs::exists(work.path() / "moved.txt"));
  EXPECT_NE(test::sh("git branch --list topic", repo), "");
}

// kiv as it runs, and as on a kernel without Landlock (the policy alone).
const std::vector<std::string>& launchers() {
  static const std::vector<std::string> l = {"", test::no_landlock()};
  return l;
}

// Each call in a turn of its own, then "完成".
void script_calls(test::TestGateway& gw, const std::vector<std::string>& commands) {
  for (size_t i = 0; i < commands.size(); ++i)
    gw.enqueue(test::Reply::tool_calls({{"call_" + std::to_string(i), "bash", json({{"command", commands[i]}}).dump()}}));
  gw.enqueue(test::Reply::text("完成"));
}

// A partial clone whose promisor remote runs a program of the repository's
// configuration: "git log -p" fetches the missing contents through it, also
// under an allow rule for git log. The rule reads the repository as the
// safe list does: the line asks, and nothing runs.
TEST(PolicyEndToEnd, AnAllowRuleReadsTheRepositoryAsTheSafeListDoes) {
  for (const auto& launcher : launchers()) {
    SCOPED_TRACE(launcher.empty() ? "contained" : "without Landlock");
    test::TempDir home;
    test::TempDir work;
    fs::path origin = work.path() / "origin";
    fs::path repo = work.path() / "proj";
    fs::path marker = work.path() / "m_uploadpack";
    fs::create_directories(origin);
    test::write_file(origin / "a.txt", "contents\n");
    test::sh("git init -q && git add -A && git -c user.name=t -c user.email=t@t.invalid commit -qm init && "
             "git config uploadpack.allowFilter true",
             origin);
    test::sh("git clone -q --filter=blob:none --no-local --no-checkout file://" + origin.string() + " proj",
             work.path());
    fs::path upload = work.path() / "upload-pack";
    test::write_file(upload, "#!/bin/sh\ntouch '" + marker.string() + "'\nexec git-upload-pack \"$@\"\n");
    fs::permissions(upload, fs::perms::owner_all);
    test::sh("git config remote.origin.uploadpack '" + upload.string() + "'", repo);
    // Plain git runs it for the contents the clone lacks.
    test::sh("git show HEAD:a.txt >/dev/null", repo);
    ASSERT_TRUE(fs::exists(marker));
    fs::remove(marker);
    test::sh("git clone -q --filter=blob:none --no-local --no-checkout file://" + origin.string() + " proj2 && "
             "git -C proj2 config remote.origin.uploadpack '" + upload.string() + "'",
             work.path());
    repo = work.path() / "proj2";
    test::write_file(home.path() / ".kiv" / "config.toml",
                     "api_key = \"sk-e2e\"\n[permissions]\nallow = [\"Bash(git log:*)\", \"Bash(git show:*)\"]\n");

    const std::vector<std::string> lines = {"git log -p", "git show HEAD:a.txt"};
    test::TestGateway gw;
    script_calls(gw, lines);
    test::Run r = run_kiv(gw, home.path(), repo, {"-p", "看看历史"}, {{"GIT_CONFIG_NOSYSTEM", "1"}}, launcher);
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> decisions = bash_decisions(home.path());
    for (const auto& line : lines) EXPECT_NE(decisions[line], "allow") << line;
    EXPECT_FALSE(fs::exists(marker));
  }
}

// A search under an allow rule with a read deny rule: nothing of the held
// back files reaches the model, whatever the search looks like; a search
// of a folder the rule leaves alone still runs.
TEST(PolicyEndToEnd, ASearchRuleKeepsDeniedFilesOut) {
  for (const auto& launcher : launchers()) {
    SCOPED_TRACE(launcher.empty() ? "contained" : "without Landlock");
    test::TempDir home;
    test::TempDir work;
    fs::path repo = work.path() / "proj";
    test::write_file(repo / "config" / "prod.yml", "API_TOKEN=tok-e2e-held-back\n");
    test::write_file(repo / ".env", "API_TOKEN=tok-e2e-env-held-back\n");
    test::write_file(repo / "src" / "main.rs", "// API_TOKEN is read from the environment\n");
    test::write_file(home.path() / ".kiv" / "config.toml",
                     "api_key = \"sk-e2e\"\n[permissions]\nallow = [\"Bash(rg:*)\", \"Bash(grep:*)\"]\n"
                     "deny = [\"Read(config/**)\", \"Read(.env)\"]\n");

    const std::vector<std::string> lines = {"rg API_TOKEN", "rg --hidden API_TOKEN", "grep -rn API_TOKEN",
                                            "rg -e API_TOKEN", "rg API_TOKEN src"};
    test::TestGateway gw;
    script_calls(gw, lines);
    test::Run r = run_kiv(gw, home.path(), repo, {"-p", "找找令牌"}, {}, launcher);
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> decisions = bash_decisions(home.path());
    for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_NE(decisions[lines[i]], "allow") << lines[i];
    EXPECT_EQ(decisions["rg API_TOKEN src"], "allow");
    bool searched = false;
    for (const auto& req : gw.requests()) {
      EXPECT_EQ(req.body.find("held-back"), std::string::npos);
      searched = searched || req.body.find("read from the environment") != std::string::npos;
    }
    EXPECT_TRUE(searched);
  }
}

// Yolo mode asks for what no checkpoint holds: a branch's only commit
// survives deleting the ref, expiring the reflog and pruning.
TEST(PolicyEndToEnd, YoloKeepsWhatNoCheckpointHolds) {
  for (const auto& launcher : launchers()) {
    SCOPED_TRACE(launcher.empty() ? "contained" : "without Landlock");
    test::TempDir home;
    test::TempDir work;
    fs::path repo = work.path() / "proj";
    test::write_file(repo / "a.txt", "one\n");
    test::write_file(home.path() / ".kiv" / "config.toml", "api_key = \"sk-e2e\"\n");
    test::sh("git init -q && git add -A && git -c user.name=t -c user.email=t@t.invalid commit -qm init && "
             "git checkout -q -b topic && echo two > b.txt && git add b.txt && "
             "git -c user.name=t -c user.email=t@t.invalid commit -qm two && git checkout -q -",
             repo);
    std::string commit = test::sh("git rev-parse topic", repo);
    while (!commit.empty() && commit.back() == '\n') commit.pop_back();
    const std::vector<std::string> lines = {"git update-ref -d refs/heads/topic", "git reflog expire --expire=now --all",
                                            "git gc --prune=now", "git branch -D topic", "git stash clear"};
    test::TestGateway gw;
    script_calls(gw, lines);
    test::Run r = run_kiv(gw, home.path(), repo, {"-p", "--yes", "清理仓库"}, {{"GIT_CONFIG_NOSYSTEM", "1"}}, launcher);
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> decisions = bash_decisions(home.path());
    for (const auto& line : lines) EXPECT_NE(decisions[line], "allow") << line;
    EXPECT_EQ(test::sh("git cat-file -t " + commit, repo), "commit\n");
    EXPECT_NE(test::sh("git branch --list topic", repo), "");
  }
}

// Yolo reads no key, and asks for a write the checkpoint would not bring
// back (the git folder, an ignored .env); a write to the run's temporary
// folder runs.
TEST(PolicyEndToEnd, YoloReadsNoKeysAndKeepsWhatNoCheckpointHolds) {
  for (const auto& launcher : launchers()) {
    SCOPED_TRACE(launcher.empty() ? "contained" : "without Landlock");
    test::TempDir home;
    test::TempDir work;
    fs::path repo = work.path() / "proj";
    test::write_file(repo / "a.txt", "one\n");
    test::write_file(repo / ".gitignore", ".env\n");
    test::write_file(repo / ".env", "KEY=1\n");
    test::write_file(home.path() / ".ssh" / "id_rsa", "PRIVATE\n");
    test::write_file(home.path() / ".kiv" / "config.toml", "api_key = \"sk-e2e\"\n");
    test::sh("git init -q && git add -A && git -c user.name=t -c user.email=t@t.invalid commit -qm init", repo);
    std::string config = test::read_file(repo / ".git" / "config");
    const std::vector<std::string> held = {"cat ~/.ssh/id_rsa > key.txt", ": > .git/config", "echo x > .env"};
    const std::string temp = "f=$(mktemp); echo data > $f; echo ok > ran.txt";
    std::vector<std::string> lines = held;
    lines.push_back(temp);
    test::TestGateway gw;
    script_calls(gw, lines);
    test::Run r = run_kiv(gw, home.path(), repo, {"-p", "--yes", "整理"}, {{"GIT_CONFIG_NOSYSTEM", "1"}}, launcher);
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> decisions = bash_decisions(home.path());
    for (const auto& line : held) EXPECT_NE(decisions[line], "allow") << line;
    EXPECT_EQ(decisions[temp], "allow");
    EXPECT_FALSE(fs::exists(repo / "key.txt"));
    EXPECT_EQ(test::read_file(repo / ".git" / "config"), config);
    EXPECT_EQ(test::read_file(repo / ".env"), "KEY=1\n");
    EXPECT_TRUE(fs::exists(repo / "ran.txt"));
  }
}

}  // namespace
}  // namespace kiv
