#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <regex>
#include <set>

#include "base/error.h"
#include "base/paths.h"
#include "store/sessions.h"
#include "support/test_support.h"

namespace kiv {
namespace {

using test::error_text;

namespace fs = std::filesystem;

Session stored(const std::string& id, const std::string& cwd, std::uint64_t updated) {
  Session s;
  s.id = id;
  s.cwd = cwd;
  s.model = "m";
  s.created_ts = 1;
  s.updated_ts = updated;
  return s;
}

// Saves a session the caller does not keep.
void save_copy(const fs::path& dir, Session s) { save_session(dir, s); }

// Every session of the folder that reads, in the folder's order.
std::vector<Session> sessions_in(const fs::path& dir) {
  std::vector<Session> out;
  visit_sessions(dir, [&](Session&& s) { out.push_back(std::move(s)); });
  return out;
}

TEST(Sessions, NewSessionIdAndFields) {
  test::TempDir dir;
  Session s = new_session(dir.path(), "model-a");
  EXPECT_TRUE(std::regex_match(s.id, std::regex(R"(\d+-\d{6})"))) << s.id;
  EXPECT_EQ(s.id.substr(0, s.id.find('-')), std::to_string(s.created_ts));
  EXPECT_EQ(s.cwd, dir.path().string());
  EXPECT_EQ(s.model, "model-a");
  EXPECT_EQ(s.updated_ts, s.created_ts);
  EXPECT_TRUE(s.title.empty() && s.history.empty() && s.todos.empty());
  EXPECT_EQ(new_session("/a\xff", "m").cwd, "/a\xEF\xBF\xBD");
}

TEST(Sessions, SaveLoadRoundTripWithPrivateModes) {
  test::TempHome home;
  fs::path dir = sessions_dir();
  EXPECT_EQ(dir, home.kiv_dir() / "sessions");

  Session s = new_session("/proj", "m1");
  std::vector<ChatMessage> history = {ChatMessage::system("sys"), ChatMessage::user("你好\r\nsecond"),
                                      ChatMessage{"assistant", std::nullopt, std::vector<ToolCall>{}, std::nullopt}};
  update_session(s, history, {{"t", true}}, "m2");
  save_session(dir, s);

  EXPECT_EQ(test::file_mode(dir), 0700u);
  EXPECT_EQ(test::file_mode(home.kiv_dir()), 0700u);
  EXPECT_EQ(test::file_mode(dir / (s.id + ".json")), 0600u);
  EXPECT_FALSE(fs::exists(dir / (s.id + ".tmp.json")));

  Session back = load_session(dir, s.id);
  EXPECT_EQ(back, s);
  EXPECT_EQ(back.title, "你好");
  EXPECT_EQ(back.model, "m2");
  EXPECT_EQ(stored_to_chat(back.history), history);
}

TEST(Sessions, LoadErrors) {
  test::TempDir dir;
  EXPECT_EQ(error_text([&] { load_session(dir / "missing", "1-1"); }),
            "找不到会话 1-1: No such file or directory (os error 2)");
  test::write_file(dir / "bad.json", R"({"id":"x"})");
  EXPECT_EQ(error_text([&] { load_session(dir.path(), "bad"); }),
            "会话文件解析失败(可能已损坏): missing field `cwd` at line 1 column 10");
  test::write_file(dir / "bin.json", "{\"id\":\"\xff\"}");
  EXPECT_EQ(error_text([&] { load_session(dir.path(), "bin"); }),
            "找不到会话 bin: stream did not contain valid UTF-8");
  // A file whose stored id differs from its name loads by its name and keeps the stored id.
  test::write_file(dir / "other.json", session_to_json(stored("real-id", "/p", 5)));
  EXPECT_EQ(load_session(dir.path(), "other").id, "real-id");
}

TEST(Sessions, IdsThatLeaveTheFolderAreRefused) {
  test::TempDir root;
  fs::path dir = root / "sessions";
  test::write_file(root / "outside.json", session_to_json(stored("outside", "/p", 1)));
  for (const std::string& id : std::vector<std::string>{"../outside", "a/b", "..", ".", "", std::string("a\0b", 3), "x..y"}) {
    EXPECT_FALSE(is_safe_session_id(id));
    EXPECT_NE(error_text([&] { load_session(dir, id); }), "(no error)") << id;
    EXPECT_NE(error_text([&] { save_copy(dir, stored(id, "/p", 1)); }), "(no error)") << id;
  }
  EXPECT_FALSE(fs::exists(root / "outside.tmp.json"));
  EXPECT_FALSE(fs::exists(dir));
  for (std::string id : {"1700000000-000001", "a.b", "名字", ".hidden"}) EXPECT_TRUE(is_safe_session_id(id)) << id;
}

// The files of the folder other than the sessions themselves.
std::vector<std::string> stray_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (!name.ends_with(".json") || name.starts_with(".")) out.push_back(name);
  }
  return out;
}

TEST(Sessions, ListingFilterAndResume) {
  test::TempDir dir;
  EXPECT_TRUE(sessions_in(dir / "none").empty());

  save_copy(dir.path(), stored("a", "/p", 10));
  save_copy(dir.path(), stored("b", "/q", 30));
  save_copy(dir.path(), stored("c", "/p", 20));
  save_copy(dir.path(), stored("d", "/p", 20));
  // Files that are not listed, and files that do not parse.
  test::write_file(dir / "e.JSON", session_to_json(stored("e", "/p", 99)));
  test::write_file(dir / ".json", session_to_json(stored("f", "/p", 99)));
  test::write_file(dir / "g.json.bak", session_to_json(stored("g", "/p", 99)));
  test::write_file(dir / "broken.json", "{\"id\":");
  test::write_file(dir / "bin.json", "\xff");
  fs::create_directory(dir / "folder.json");
  // A name with two dots that ends in ".json" is listed.
  test::write_file(dir / "h.x.json", session_to_json(stored("h", "/r", 5)));

  std::multiset<std::string> ids;
  for (auto& s : sessions_in(dir.path())) ids.insert(s.id);
  EXPECT_EQ(ids, (std::multiset<std::string>{"a", "b", "c", "d", "h"}));

  // Resuming without an id: the newest of the directory (compared as text),
  // else the newest of all.
  auto p = session_to_resume(dir.path(), "/p");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->id == "c" || p->id == "d") << p->id;
  EXPECT_EQ(session_to_resume(dir.path(), "/r")->id, "h");
  EXPECT_EQ(session_to_resume(dir.path(), "/p/")->id, "b");
  EXPECT_EQ(session_to_resume(dir.path(), "/elsewhere")->id, "b");
  EXPECT_FALSE(session_to_resume(dir / "none", "/p"));
}

TEST(Sessions, SpecialAndOversizedFilesAreRefusedWithoutWaiting) {
  test::TempDir dir;
  save_copy(dir.path(), stored("a", "/p", 10));
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  ::symlink("/dev/zero", (dir / "zero.json").c_str());
  {
    // Sparse: no disk space, just a size past the cap.
    test::write_file(dir / "big.json", "");
    fs::resize_file(dir / "big.json", (64u << 20) + 1);
  }
  ASSERT_EQ(sessions_in(dir.path()).size(), 1u);
  EXPECT_EQ(session_to_resume(dir.path(), "/q")->id, "a");
  EXPECT_EQ(error_text([&] { load_session(dir.path(), "fifo"); }), "找不到会话 fifo: 不是普通文件");
  EXPECT_EQ(error_text([&] { load_session(dir.path(), "zero"); }), "找不到会话 zero: 不是普通文件");
  EXPECT_EQ(error_text([&] { load_session(dir.path(), "big"); }), "找不到会话 big: 文件过大(超过 64 MiB)");
}

// A pid that no process has: a child that has ended and been reaped.
pid_t ended_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST(Sessions, SaveRemovesTemporaryFilesOfEndedProcessesOnly) {
  test::TempDir dir;
  const std::string dead = std::to_string(ended_pid());
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  pid_t live = ::fork();
  if (live == 0) {
    char c;
    ::close(hold[1]);
    (void)!::read(hold[0], &c, 1);
    ::_exit(0);
  }
  ::close(hold[0]);
  const std::string gone = ".s.json.kivtmp." + dead + ".AbC123";
  const std::string alive = ".s.json.kivtmp." + std::to_string(live) + ".AbC123";
  const std::string locked = ".t.json.kivtmp." + dead + ".XyZ789";  // a live writer of another pid space
  const std::string unnamed = ".s.json.kivtmp.AbC123";                // no owner to tell
  for (const std::string& name : {gone, alive, locked, unnamed}) test::write_file(dir / name, "{");
  int fd = ::open((dir / locked).c_str(), O_RDONLY);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  save_copy(dir.path(), stored("s", "/p", 1));
  std::vector<std::string> left = stray_files(dir.path());
  EXPECT_EQ(std::set<std::string>(left.begin(), left.end()), (std::set<std::string>{alive, locked, unnamed}));

  ::close(fd);
  ::close(hold[1]);
  ::waitpid(live, nullptr, 0);
  save_copy(dir.path(), stored("s", "/p", 2));
  left = stray_files(dir.path());
  EXPECT_EQ(left, std::vector<std::string>{unnamed});
}

// Rounds of 8 processes saving one session at once, each killed while it
// saves: the session always loads whole, and the next save leaves no
// temporary file behind.
TEST(Sessions, ProcessesKilledWhileSavingLeaveAWholeSessionAndNoLitter) {
  test::TempDir dir;
  Session s = stored("k1", "/p", 1);
  s.title = std::string(20000, 't');  // a few pages to write
  save_session(dir.path(), s);
  const fs::path failed = dir.path().parent_path() / (dir.path().filename().string() + ".failed");
  int kills = test::kill_while_repeating(10, 50, std::chrono::seconds(10), 8, [&] {
    try {
      save_session(dir.path(), s);
    } catch (const std::exception& e) {
      test::write_file(failed, e.what());  // a save never fails here
    }
  });
  EXPECT_GE(kills, 80);
  EXPECT_FALSE(fs::exists(failed)) << test::read_file(failed);
  fs::remove(failed);
  EXPECT_EQ(load_session(dir.path(), "k1"), s);
  save_session(dir.path(), s);
  EXPECT_TRUE(stray_files(dir.path()).empty()) << stray_files(dir.path()).size();
  // Saves that found the file changed by another process went to new ids,
  // each whole.
  for (Session& listed : sessions_in(dir.path())) {
    listed.id = s.id;
    EXPECT_EQ(listed, s);
  }
}

// A run stopped while it holds the folder's lock (Ctrl-Z) keeps no save
// waiting for long: after a bounded wait the session goes to a new id and
// no file is replaced; a session without a file yet keeps its id.
TEST(Sessions, AFolderLockHeldTooLongMovesTheSaveToANewId) {
  test::TempDir dir;
  Session s = stored("s", "/p", 1);
  save_session(dir.path(), s);
  const std::string before = test::read_file(dir / "s.json");
  int held = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  s.title = "new";
  EXPECT_EQ(save_session(dir.path(), s), std::optional<std::string>("s"));
  EXPECT_NE(s.id, "s");
  EXPECT_EQ(test::read_file(dir / "s.json"), before);
  EXPECT_EQ(load_session(dir.path(), s.id).title, "new");

  Session fresh = stored("fresh", "/p", 1);
  EXPECT_EQ(save_session(dir.path(), fresh), std::nullopt);
  EXPECT_EQ(load_session(dir.path(), "fresh").id, "fresh");
  ::close(held);
  EXPECT_TRUE(stray_files(dir.path()).empty());
}

TEST(Sessions, InterruptedSaveKeepsTheOldFile) {
  test::TempDir dir;
  Session s = stored("s1", "/p", 1);
  s.title = "old";
  save_session(dir.path(), s);
  EXPECT_TRUE(stray_files(dir.path()).empty());

  // A crash between writing and renaming leaves a partial temporary file.
  test::write_file(dir / ".s1.json.tmp.AbC123", "{\"id\":\"s1\",\"cwd\":");
  EXPECT_EQ(load_session(dir.path(), "s1").title, "old");
  ASSERT_EQ(sessions_in(dir.path()).size(), 1u);

  // The next save uses a temporary file of its own and leaves the stray one.
  s.title = "new";
  save_session(dir.path(), s);
  EXPECT_EQ(stray_files(dir.path()), std::vector<std::string>{".s1.json.tmp.AbC123"});
  EXPECT_EQ(test::file_mode(dir / "s1.json"), 0600u);
  EXPECT_EQ(load_session(dir.path(), "s1").title, "new");

  // Something else under the session's name is left as it is: the
  // session goes to a new id.
  Session t = stored("t1", "/p", 1);
  fs::create_directories(dir / "t1.json" / "blocker");
  EXPECT_EQ(save_session(dir.path(), t), std::optional<std::string>("t1"));
  EXPECT_NE(t.id, "t1");
  EXPECT_TRUE(fs::is_directory(dir / "t1.json" / "blocker"));
}

TEST(Sessions, ProcessesSavingOneSessionAtOnceNeverFail) {
  test::TempDir dir;
  Session s = stored("c1", "/p", 1);
  test::run_forked_together(2, [&](int, const std::function<void()>& start) {
    start();
    int failures = 0;
    for (int i = 0; i < 200; ++i) {
      try {
        save_session(dir.path(), s);
      } catch (const std::exception&) {
        ++failures;
      }
    }
    return failures == 0 ? 0 : 1;
  });
  EXPECT_EQ(load_session(dir.path(), "c1"), s);
  EXPECT_TRUE(stray_files(dir.path()).empty());
}

TEST(Sessions, SaveAfterTurnReturnsTheFailure) {
  test::TempDir dir;
  test::write_file(dir / "file", "x");
  Session s = stored("w1", "/p", 1);
  EXPECT_EQ(save_session_after_turn(dir / "file" / "sessions", {ChatMessage::user("hi")}, {}, "m9", s).failure,
            "创建 sessions 目录失败: Not a directory (os error 20)");
  // The record keeps the update.
  EXPECT_EQ(s.model, "m9");
  EXPECT_EQ(s.title, "hi");

  // A folder that cannot even be looked at is reported the same way.
  fs::create_symlink("loop", dir / "loop");
  EXPECT_EQ(error_text([&] { save_session(dir / "loop" / "sessions", s); }),
            "创建 sessions 目录失败: Too many levels of symbolic links (os error 40)");

  TurnSave ok = save_session_after_turn(dir / "ok", {ChatMessage::user("hi")}, {}, "m9", s);
  EXPECT_EQ(ok.failure, std::nullopt);
  EXPECT_EQ(ok.moved_from, std::nullopt);
  EXPECT_EQ(load_session(dir / "ok", "w1").model, "m9");
}

TEST(Sessions, WithoutHomeSessionsLiveUnderTheCurrentDirectory) {
  test::TempDir dir;
  test::EnvGuard home("HOME", std::nullopt);
  set_user_db_home_lookup([] { return std::optional<fs::path>(); });
  test::CwdGuard cwd(dir.path());
  EXPECT_EQ(sessions_dir(), fs::path(".kiv/sessions"));
  save_copy(sessions_dir(), stored("n1", "/p", 1));
  set_user_db_home_lookup(nullptr);
  EXPECT_TRUE(fs::exists(dir / ".kiv/sessions/n1.json"));
}

TEST(Sessions, TitleRules) {
  struct Case {
    std::vector<ChatMessage> history;
    std::string title;
  };
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "汉";
  std::string fifty;
  for (int i = 0; i < 50; ++i) fifty += "汉";
  ChatMessage no_content{"user", std::nullopt, std::nullopt, std::nullopt};
  const std::vector<Case> cases = {
      {{ChatMessage::system("s"), ChatMessage::user(sixty)}, fifty},
      {{ChatMessage::user("line\r\nnext")}, "line"},
      {{ChatMessage::user("ends in cr\r")}, "ends in cr\r"},
      {{ChatMessage::user("  spaced  \nx")}, "  spaced  "},
      {{ChatMessage::user("\nlater")}, ""},
      {{no_content, ChatMessage::user("second")}, ""},
      {{ChatMessage::assistant("no user")}, ""},
  };
  for (const auto& c : cases) {
    Session s = stored("x", "/p", 0);
    update_session(s, c.history, {}, "m");
    EXPECT_EQ(s.title, c.title);
  }

  // The title is set once; an empty conversation keeps it but empties history.
  Session s = stored("x", "/p", 0);
  update_session(s, {ChatMessage::user("first")}, {}, "m");
  update_session(s, {ChatMessage::user("other")}, {}, "m");
  EXPECT_EQ(s.title, "first");
  update_session(s, {}, {{"todo", false}}, "m3");
  EXPECT_EQ(s.title, "first");
  EXPECT_TRUE(s.history.empty());
  EXPECT_EQ(s.model, "m3");
  EXPECT_EQ(s.todos.size(), 1u);
  EXPECT_GT(s.updated_ts, 1600000000u);
  // A title left empty by a first line break stays empty.
  Session e = stored("y", "/p", 0);
  update_session(e, {ChatMessage::user("\nx")}, {}, "m");
  update_session(e, {ChatMessage::user("\nx"), ChatMessage::user("y")}, {}, "m");
  EXPECT_EQ(e.title, "");
}

TEST(Sessions, RolesTurnsAndSystemMessage) {
  std::vector<StoredMessage> h = {{"system", "s", {}, {}}, {"user", "u", {}, {}},  {"User", "U", {}, {}},
                                  {"", {}, {}, {}},        {"bot", {}, {}, {}},    {"assistant", {}, {}, {}},
                                  {"tool", "r", {}, "c"},  {"user", {}, {}, {}}};
  auto chat = stored_to_chat(h);
  std::vector<std::string> roles;
  for (auto& m : chat) roles.push_back(m.role);
  EXPECT_EQ(roles, (std::vector<std::string>{"system", "user", "user", "user", "user", "assistant", "tool", "user"}));
  EXPECT_EQ(chat[6].tool_call_id, "c");
  EXPECT_EQ(count_user_turns(h), 2u);
  EXPECT_EQ(count_user_turns({}), 0u);
}

}  // namespace
}  // namespace kiv

namespace kiv {
namespace {

// Two runs resume one session: the one that saves second finds the file
// changed and keeps its work under a new id; neither run's work is lost.
TEST(Sessions, ASessionChangedByAnotherRunIsSavedUnderANewId) {
  test::TempDir dir;
  save_copy(dir.path(), stored("k", "/p", 1));
  Session a = load_session(dir.path(), "k");
  Session b = load_session(dir.path(), "k");
  a.title = "first run";
  EXPECT_EQ(save_session(dir.path(), a), std::nullopt);
  b.title = "second run";
  EXPECT_EQ(save_session(dir.path(), b), std::optional<std::string>("k"));
  EXPECT_NE(b.id, "k");
  EXPECT_EQ(load_session(dir.path(), "k").title, "first run");
  EXPECT_EQ(load_session(dir.path(), b.id), b);
  // Each run goes on saving over its own file.
  a.title = "first again";
  b.title = "second again";
  EXPECT_EQ(save_session(dir.path(), a), std::nullopt);
  EXPECT_EQ(save_session(dir.path(), b), std::nullopt);
  EXPECT_EQ(load_session(dir.path(), "k").title, "first again");
  EXPECT_EQ(load_session(dir.path(), b.id).title, "second again");

  // Other changes count too: the file rewritten in place, or a file that a
  // session never read standing under its id.
  test::write_file(dir / "k.json", session_to_json(stored("k", "/p", 7)));
  std::optional<std::string> moved = save_session(dir.path(), a);
  EXPECT_EQ(moved, std::optional<std::string>("k"));
  EXPECT_EQ(load_session(dir.path(), "k").updated_ts, 7u);
  Session fresh = stored("k", "/p", 9);
  EXPECT_EQ(save_session(dir.path(), fresh), std::optional<std::string>("k"));
  EXPECT_EQ(load_session(dir.path(), "k").updated_ts, 7u);

  // What the listing hands out is saved over its file like a loaded one;
  // a copy under another name is not.
  std::optional<Session> resumed = session_to_resume(dir.path(), "/p");
  ASSERT_TRUE(resumed);
  std::string id = resumed->id;
  EXPECT_EQ(save_session(dir.path(), *resumed), std::nullopt);
  EXPECT_EQ(resumed->id, id);
  test::write_file(dir / "copy.json", session_to_json(stored("orig", "/q", 99)));
  std::optional<Session> copy = session_to_resume(dir.path(), "/q");
  ASSERT_TRUE(copy);
  EXPECT_EQ(save_session(dir.path(), *copy), std::nullopt);  // "orig.json" did not exist
  EXPECT_EQ(save_session_after_turn(dir.path(), {}, {}, "m", *copy).moved_from, std::nullopt);
}

// Processes that resumed one session save it over and over at the same time:
// the look at the file and its replacement are one step, so every process's
// last state is stored whole under some id.
TEST(Sessions, ConcurrentResumedSavesLoseNoRunsWork) {
  test::TempDir dir;
  save_copy(dir.path(), stored("k", "/p", 1));
  constexpr int kProcs = 4;
  test::run_forked_together(kProcs, [&](int p, const std::function<void()>& start) {
    Session s = load_session(dir.path(), "k");
    start();
    for (int i = 0; i < 30; ++i) {
      s.title = "p" + std::to_string(p) + "-" + std::to_string(i);
      try {
        save_session(dir.path(), s);
      } catch (const std::exception&) {
        return 2;
      }
    }
    test::write_file(dir.path().parent_path() / (dir.path().filename().string() + ".last" + std::to_string(p)), s.id);
    return 0;
  });
  std::set<std::string> ids;
  for (int p = 0; p < kProcs; ++p) {
    fs::path last = dir.path().parent_path() / (dir.path().filename().string() + ".last" + std::to_string(p));
    std::string id = test::read_file(last);
    fs::remove(last);
    ids.insert(id);
    EXPECT_EQ(load_session(dir.path(), id).title, "p" + std::to_string(p) + "-29");
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kProcs));
}

// The writer never leaves a file the reader refuses: a session past the
// reader's cap fails to save, and the file before it stays readable.
TEST(Sessions, ASessionTooLargeToReadBackIsNotSaved) {
  test::TempDir dir;
  Session s = stored("big", "/p", 1);
  EXPECT_EQ(save_session(dir.path(), s), std::nullopt);
  s.history.push_back(StoredMessage{"tool", std::string((64u << 20) + 1, 'x'), std::nullopt, "c1"});
  TurnSave saved = save_session_after_turn(dir.path(), {ChatMessage{"tool", std::string((64u << 20) + 1, 'x'),
                                                                    std::nullopt, std::string("c1")}},
                                           {}, "m", s);
  ASSERT_TRUE(saved.failure);
  EXPECT_TRUE(saved.failure->starts_with("会话超过 64 MiB(64 MiB),存下也无法读回,未保存")) << *saved.failure;
  EXPECT_EQ(load_session(dir.path(), "big").updated_ts, 1u);
  EXPECT_EQ(sessions_in(dir.path()).size(), 1u);
  EXPECT_TRUE(stray_files(dir.path()).empty());
}

}  // namespace
}  // namespace kiv
