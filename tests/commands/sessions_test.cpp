// The session list and the Markdown export, end to end.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>

#include <cstdio>
#include <functional>

#include <ctime>
#include <regex>

#include "base/error.h"
#include "commands/sessions_cmd.h"
#include "subcommand_fixture.h"

namespace kiv::test {
namespace {

// Builds a stored session: a system message, then user_turns user/assistant pairs; the listing's
// turn column shows user_turns.
json stored_session(const std::string& id, const std::string& cwd, uint64_t updated, const std::string& title,
                    size_t user_turns) {
  json history = json::array({{{"role", "system"}, {"content", "系统"}}});
  for (size_t i = 0; i < user_turns; ++i) {
    history.push_back({{"role", "user"}, {"content", "问" + std::to_string(i)}});
    history.push_back({{"role", "assistant"}, {"content", "答"}});
  }
  return {{"id", id},           {"cwd", cwd},     {"model", "m"},       {"created_ts", 1},
          {"updated_ts", updated}, {"title", title}, {"history", history}, {"todos", json::array()}};
}

// Writes the session as <id>.json, creating the folder first.
void write_session(const fs::path& dir, const json& session) {
  fs::create_directories(dir);
  write_file(dir / (session["id"].get<std::string>() + ".json"), session.dump());
}

// Gives a file an old modification time, as a file named like a number of
// seconds that a "date -r" would have read.
void make_old(const fs::path& path) {
  // Both access and modification times are set to the same old value.
  write_file(path, "x");
  struct timeval times[2] = {{981173106, 0}, {981173106, 0}};  // 2001-02-03 04:05:06 UTC
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

// Returns the id of the first session whose cwd isn't /elsewhere and whose model is the test
// model, or empty; it parses every file, so it must run before any unparseable file is added.
std::string session_id_of_task(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    json s = json::parse(read_file(e.path()));
    if (s["cwd"] != "/elsewhere" && s["model"] == "kiv-test-model") return s["id"];
  }
  return {};
}

// The task's session plus 31 others make 32; only the newest thirty show, own first, then s130
// down to s102, so s101 and s100 are cut, and broken.json and notes.txt are skipped without an
// error.
TEST_F(Subcommands, SessionsShowsTheThirtyNewestWithMarksTurnsAndEscapedTitles) {
  seed_task();
  std::string own = session_id_of_task(sessions_dir());
  ASSERT_FALSE(own.empty());
  // 31 sessions of other directories, all older than the task's own.
  for (int i = 0; i <= 30; ++i) {
    std::string title = "旧会话 " + std::to_string(i);
    size_t turns = 1;
    if (i == 30) turns = 7;
    if (i == 29) turns = 123;
    if (i == 28) title = "标题\x1b[2J藏";
    write_session(sessions_dir(), stored_session("s" + std::to_string(100 + i), "/elsewhere", 1000 + i, title, turns));
  }
  write_file(sessions_dir() / "broken.json", "{\"id\":");
  write_file(sessions_dir() / "notes.txt", "not a session");

  Result r = kiv({"sessions"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string expected = "会话(★ = 当前目录):\n★ " + own + "   1轮  改一下文件\n";
  for (int i = 30; i >= 2; --i) {
    // Turn counts are right-aligned to two columns; 123 simply takes three.
    std::string turns = i == 30 ? " 7" : i == 29 ? "123" : " 1";
    // The ESC in title 28 prints as literal \x1b text.
    std::string title = i == 28 ? "标题\\x1b[2J藏" : "旧会话 " + std::to_string(i);
    expected += "  s" + std::to_string(100 + i) + "  " + turns + "轮  " + title + "\n";
  }
  expected += "\n续跑:kiv --resume <id> · 本目录最近:kiv --resume\n";
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");
}

// With no session store the command still exits 0.
TEST_F(Subcommands, SessionsWithoutAStoreSaysSo) {
  Result r = kiv({"sessions"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "(暂无会话)\n");
}

// The golden transcript covers the role table and the folding rules; the
// export time is checked apart, by pattern and against the clock.
TEST_F(Subcommands, ExportWritesTheGoldenTranscriptWithTheLocalTimeOfNow) {
  write_session(sessions_dir(), json::parse(read_file(fixture_path("fixtures/export_session.json"))));
  // Files named like the current seconds with an old time change nothing.
  long now = static_cast<long>(std::time(nullptr));
  // Files cover every second from one before now to five after, each carrying the old time, so a
  // time taken from such a file would fail the clock check below.
  for (long t = now - 1; t <= now + 5; ++t) make_old(repo_ / std::to_string(t));

  Result r = kiv({"export", "--resume", "fixture-export", "out.md"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✓ 已导出会话 fixture-export 到 " + (repo_ / "out.md").string() +
                       "(5 轮 · Markdown)。\n  这是人类可读转录;防篡改的可信记录用 `kiv audit export`。\n");
  std::string text = read_file(repo_ / "out.md");
  std::smatch m;
  // The six captures are the year, month, day, hour, minute and second of the export time line.
  ASSERT_TRUE(std::regex_search(text, m, std::regex("- 导出时间:(\\d{4})-(\\d\\d)-(\\d\\d) (\\d\\d):(\\d\\d):(\\d\\d)\n")))
      << text;
  struct tm shown {};
  shown.tm_year = std::stoi(m[1]) - 1900;
  shown.tm_mon = std::stoi(m[2]) - 1;
  shown.tm_mday = std::stoi(m[3]);
  shown.tm_hour = std::stoi(m[4]);
  shown.tm_min = std::stoi(m[5]);
  shown.tm_sec = std::stoi(m[6]);
  // timegm reads the fields as UTC seconds; the check allows 5 s before now and 300 s after.
  long diff = static_cast<long>(::timegm(&shown)) - now;
  EXPECT_TRUE(diff >= -5 && diff <= 300) << m[0];
  // The time line is replaced by @TIME@ so the rest compares against the golden file.
  text.replace(static_cast<size_t>(m.position(0)), static_cast<size_t>(m.length(0)), "- 导出时间:@TIME@\n");
  EXPECT_EQ(text, read_file(fixture_path("golden/export.md")));
}

TEST_F(Subcommands, ExportChoosesTheSession) {
  seed_task();
  std::string own = session_id_of_task(sessions_dir());
  // Newer than the task's session, but of another directory.
  write_session(sessions_dir(), stored_session("elsewhere-new", "/elsewhere", 4000000000ull, "别处", 2));
  fs::create_directory(work_ / "other");

  struct Case {
    fs::path cwd;
    std::vector<std::string> args;
    std::string exported;  // empty: the command fails
  };
  const std::vector<Case> cases = {
      {repo_, {"export"}, own},                                     // own directory's newest
      {repo_, {"export", "--resume"}, own},                         // an empty --resume is none
      {work_ / "other", {"export"}, "elsewhere-new"},               // else the newest anywhere
      {work_ / "other", {"export", "--resume", own}, own},          // an id
      {repo_, {"export", "--resume", "nope"}, ""},                  // an unknown id
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cwd.string() + " " + c.args.back());
    Result r = kiv_in(c.cwd, c.args);
    if (c.exported.empty()) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(contains(r.err, "找不到会话 nope")) << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    // The default name is kiv-会话-<id>.md in the cwd; it is removed after each case so a later case
    // can't pass on an earlier file.
    fs::path file = c.cwd / ("kiv-会话-" + c.exported + ".md");
    EXPECT_TRUE(contains(r.out, "已导出会话 " + c.exported + " 到 " + file.string())) << r.out;
    EXPECT_TRUE(fs::exists(file));
    fs::remove(file);
  }
}

// A folder gets the default name inside it, .. segments resolve, ~ is a plain folder name, and an
// absolute path is used as given; a missing parent fails, as does a link into it, and the missing
// folder is never created.
TEST_F(Subcommands, ExportPathForms) {
  write_session(sessions_dir(), stored_session("p1", repo_.string(), 10, "路径", 1));
  fs::create_directory(repo_ / "docs");
  fs::create_directory(repo_ / "~");
  fs::path absolute = work_ / "abs.md";
  struct Case {
    std::string path;
    fs::path written;  // empty: fails
  };
  const std::vector<Case> cases = {
      {"docs", repo_ / "docs" / "kiv-会话-p1.md"},
      {"notes/../t.md", repo_ / "t.md"},
      {"rel.md", repo_ / "rel.md"},
      {absolute.string(), absolute},
      {"~/x.md", repo_ / "~" / "x.md"},
      {"missing/x.md", {}},
      {"dangling.md", {}},  // a link to missing/y.md
  };
  // notes is created before the runs, so notes/../t.md passes through a real folder.
  fs::create_directory(repo_ / "notes");
  fs::create_symlink("missing/y.md", repo_ / "dangling.md");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result r = kiv({"export", c.path});
    if (c.written.empty()) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(contains(r.err, "No such file or directory")) << r.err;
      EXPECT_TRUE(contains(r.err, c.path + "」")) << r.err;  // the path as named
      EXPECT_FALSE(fs::exists(repo_ / "missing"));
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(read_file(c.written), "# 砚码会话 · 路径\n"));
  }
}

// Needs root and setpriv: the export runs as the unprivileged user against a folder with mode
// 0555.
TEST_F(Subcommands, ExportIntoAnUnwritableDirectoryFails) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  if (std::system("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "setpriv is missing";
  write_session(sessions_dir(), stored_session("u1", repo_.string(), 10, "只读", 1));
  fs::path locked = work_ / "locked";
  fs::create_directory(locked);
  ::chmod(locked.c_str(), 0555);
  // The unprivileged user reads the sessions but may not write in `locked`.
  ::chmod(work_.path().c_str(), 0755);
  ::chmod(repo_.c_str(), 0755);
  // Home is made readable so that user can still load the sessions; only locked stays unwritable.
  sh("chmod -R a+rX " + home_.path().string() + " && chmod a+rx " + home_.path().string());
  std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                   KIV_BINARY,  "export",        (locked / "t.md").string()};
  Result r = run(argv, env(), repo_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(contains(r.err, "Permission denied")) << r.err;
  EXPECT_FALSE(fs::exists(locked / "t.md"));
}

// No path gives the default name in the base folder, a folder gives the default name inside it, an
// empty string gives base/""/name, and an absolute path is used itself.
TEST(ExportFileName, DefaultsAndDirectories) {
  TempDir dir;
  fs::create_directory(dir / "d");
  EXPECT_EQ(export_file_name(std::nullopt, "x", dir.path()), dir / "kiv-会话-x.md");
  EXPECT_EQ(export_file_name(std::string("d"), "x", dir.path()), dir.path() / "d" / "kiv-会话-x.md");
  EXPECT_EQ(export_file_name(std::string(""), "x", dir.path()), dir.path() / "" / "kiv-会话-x.md");
  EXPECT_EQ(export_file_name(std::string("/abs/f.md"), "x", dir.path()), fs::path("/abs/f.md"));
}

// File type bits via lstat, so a link is not followed; 0 when the path doesn't exist.
mode_t node_kind(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & S_IFMT;
}

// `kiv export` and the shell's /export write into a stream the user named
// and refuse other nodes; none is ever replaced by a file, and a failed
// write is an error, never the success line.
TEST_F(Subcommands, ExportIntoStreamsAndOtherNodes) {
  write_session(sessions_dir(), stored_session("e1", repo_.string(), 10, "流", 1));
  ASSERT_EQ(::mkfifo((repo_ / "pipe").c_str(), 0600), 0);
  // A bound Unix socket leaves a socket node at sock, the kind that must be refused.
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (repo_ / "sock").c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  struct Case {
    std::string path;
    std::string err;
    mode_t kind;
  };
  // A FIFO without a reader is refused, /dev/full is accepted but its write fails, and a socket is
  // refused; after each run the node keeps its kind.
  const std::vector<Case> cases = {
      {"pipe", "管道「" + (repo_ / "pipe").string() + "」没有读取方,未写入", S_IFIFO},
      {"/dev/full", "No space left on device", S_IFCHR},
      {"sock", "「" + (repo_ / "sock").string() + "」不是普通文件、管道或字符设备,拒绝写入", S_IFSOCK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    fs::path where = c.path.starts_with("/") ? fs::path(c.path) : repo_ / c.path;
    Result r = kiv({"export", c.path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, c.err)) << r.err;
    EXPECT_EQ(node_kind(where), c.kind);
    // The shell's export, which also keeps to the project.
    std::string shell_err = error_text([&] { write_transcript(where, "text", repo_); });
    EXPECT_TRUE(contains(shell_err, c.err)) << shell_err;
    EXPECT_EQ(node_kind(where), c.kind);
  }
  ::close(sock);

  // A FIFO with a reader gets the transcript.
  int reader = ::open((repo_ / "pipe").c_str(), O_RDONLY | O_NONBLOCK);
  // O_NONBLOCK lets the read end open without a writer, so the export then finds a reader and
  // writes.
  ASSERT_GE(reader, 0);
  Result r = kiv({"export", "pipe"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "✓ 已导出会话 e1")) << r.out;
  char buf[256];
  // Only the first 256 bytes are read, enough for the title line.
  ssize_t n = ::read(reader, buf, sizeof buf);
  ::close(reader);
  EXPECT_TRUE(n > 0 && std::string(buf, static_cast<size_t>(n)).starts_with("# 砚码会话 · 流"));
  EXPECT_EQ(node_kind(repo_ / "pipe"), static_cast<mode_t>(S_IFIFO));
}

}  // namespace
}  // namespace kiv::test
