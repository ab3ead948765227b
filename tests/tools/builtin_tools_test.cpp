#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "base/own_temp.h"
#include "base/process.h"
#include "base/utf8.h"
#include "sandbox/open_beneath.h"
#include "support/test_support.h"
#include "tools/builtin_tools.h"
#include "tools/shell.h"

namespace kiv {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

std::string run(const TempDir& project, BuiltinToolCall call) {
  std::vector<TodoItem> todos;
  return execute_builtin_tool(std::move(call), project.path(), todos);
}

std::string numbered(std::initializer_list<std::pair<int, const char*>> lines) {
  std::string out;
  char buf[16];
  for (auto [n, text] : lines) {
    std::snprintf(buf, sizeof buf, "%5d\t", n);
    out += buf;
    out += text;
    out += '\n';
  }
  return out;
}

TEST(ReadFileTool, OffsetsLimitsAndLineEnds) {
  TempDir project;
  test::write_file(project / "three.txt", "一行\nzwei\ndrei\n");
  test::write_file(project / "crlf.txt", "a\r\nb\r\nc\r");
  test::write_file(project / "empty.txt", "");
  std::string note3 = "……(共 3 行,已截断,可用 offset/limit 续读)\n";
  struct Case {
    const char* path;
    std::optional<std::uint64_t> offset, limit;
    std::string expected;
  };
  const Case cases[] = {
      {"three.txt", {}, {}, numbered({{1, "一行"}, {2, "zwei"}, {3, "drei"}})},
      {"three.txt", {}, 1, numbered({{1, "一行"}}) + note3},
      {"three.txt", 2, 1, numbered({{3, "drei"}})},
      {"three.txt", 1, UINT64_MAX, numbered({{2, "zwei"}, {3, "drei"}})},
      {"three.txt", UINT64_MAX, UINT64_MAX, ""},  // no wrap-around to the start
      {"three.txt", 3, {}, ""},
      {"three.txt", {}, 0, note3},
      {"empty.txt", {}, 0, ""},
      {"crlf.txt", {}, {}, numbered({{1, "a"}, {2, "b"}, {3, "c\r"}})},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run(project, ReadFileCall{c.path, c.offset, c.limit}), c.expected) << c.path;

  // Absolute paths are used as given.
  EXPECT_EQ(run(project, ReadFileCall{(project / "three.txt").string(), 2, {}}), numbered({{3, "drei"}}));
}

TEST(ReadFileTool, LongFilesAndFailures) {
  TempDir project;
  std::string text;
  for (int i = 1; i <= 2500; ++i) text += "第" + std::to_string(i) + "行\n";
  test::write_file(project / "long.txt", text);
  std::string out = run(project, ReadFileCall{"long.txt", {}, 5000});
  EXPECT_NE(out.find("    1\t第1行\n"), std::string::npos);
  EXPECT_NE(out.find(" 2000\t第2000行\n……(共 2500 行,已截断,可用 offset/limit 续读)\n"), std::string::npos);
  EXPECT_EQ(out.find("第2001行"), std::string::npos);
  EXPECT_EQ(run(project, ReadFileCall{"long.txt", 2499, {}}), " 2500\t第2500行\n");

  test::write_file(project / "bin.dat", std::string("ok\xff\xfe\n", 5));
  EXPECT_EQ(run(project, ReadFileCall{"bin.dat", {}, {}}), "错误: stream did not contain valid UTF-8");
  EXPECT_EQ(run(project, ReadFileCall{"missing.txt", {}, {}}), "错误: No such file or directory (os error 2)");
  EXPECT_EQ(run(project, ReadFileCall{std::string("bin.dat\0/x", 10), {}, {}}).rfind("错误: ", 0), 0u);
}

// A window larger than the output cap ends at the last whole line under it,
// and the note gives the total and the offset to go on from (characters are
// counted, not bytes).
TEST(ReadFileTool, TheOutputCapEndsAtAWholeLineAndKeepsTheNote) {
  TempDir project;
  std::string text;
  for (int i = 1; i <= 4340; ++i) text += "第" + std::to_string(i) + "行 " + std::string(40, 'x') + " 变更\n";
  test::write_file(project / "CHANGELOG", text);
  std::string out = run(project, ReadFileCall{"CHANGELOG", {}, {}});
  EXPECT_LE(utf8::char_count(out), kMaxToolOutputChars);
  const std::string note_head = "……(共 4340 行,已截断,可用 offset/limit 续读,下次 offset ";
  size_t note = out.find(note_head);
  ASSERT_NE(note, std::string::npos) << out.substr(out.size() - 200);
  std::string next = out.substr(note + note_head.size());
  ASSERT_TRUE(next.ends_with(")\n")) << next;
  const int shown = std::stoi(next);
  EXPECT_GT(shown, 500);
  EXPECT_LT(shown, 2000);
  // Every line shown whole, the last one right before the note.
  const std::string last = "第" + std::to_string(shown) + "行 " + std::string(40, 'x') + " 变更\n";
  EXPECT_TRUE(out.substr(0, note).ends_with("\t" + last)) << out.substr(note - 100, 100);
  // Going on from there starts with the next line.
  std::string more = run(project, ReadFileCall{"CHANGELOG", static_cast<std::uint64_t>(shown), 1});
  EXPECT_EQ(more.rfind(numbered({{shown + 1, ""}}).substr(0, 6) + "第" + std::to_string(shown + 1) + "行", 0), 0u)
      << more;

  // A single line longer than the cap: what fits of it, and the note says
  // that line was cut and points past it; when nothing follows, the cut
  // mark. The 6 characters of the number column and the line feed count.
  std::string wide;
  for (int i = 0; i < 60000; ++i) wide += "中";
  const std::string m(60000, 'm');
  struct Case {
    std::string text;
    std::optional<std::uint64_t> offset;
    std::string shown_end, note;
  } long_lines[] = {
      {m + "\nsecond\n", {}, "m\n", "……(第 1 行过长,只显示了前 49893 个字符;共 2 行,已截断,可用 offset/limit 续读,下次 offset 1)\n"},
      {"a\n" + wide + "\nc", 1, "中\n", "……(第 2 行过长,只显示了前 49893 个字符;共 3 行,已截断,可用 offset/limit 续读,下次 offset 2)\n"},
      {m, {}, "m\n", "……(第 1 行过长,只显示了前 49893 个字符,输出过长已截断)\n"},
  };
  for (const Case& c : long_lines) {
    test::write_file(project / "min.js", c.text);
    out = run(project, ReadFileCall{"min.js", c.offset, {}});
    EXPECT_LE(utf8::char_count(out), kMaxToolOutputChars);
    EXPECT_TRUE(out.ends_with(c.shown_end + c.note)) << out.substr(out.size() - 200);
  }
}

// A file of `size` bytes that starts with `head` and is zeros after it
// (sparse: it takes no room on disk).
void sparse_file(const fs::path& path, const std::string& head, off_t size) {
  test::write_file(path, head);
  ASSERT_EQ(::truncate(path.c_str(), size), 0);
}

TEST(ReadFileTool, LargeFilesAreReadInBlocks) {
  TempDir project;
  // The window comes back; the rest is only counted, in little memory.
  sparse_file(project / "big.bin", "一\r\n二\n", off_t{256} << 20);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    std::string out = run(project, ReadFileCall{"big.bin", std::nullopt, 1});
    ::getrusage(RUSAGE_SELF, &after);
    std::string report = std::to_string(after.ru_maxrss - before.ru_maxrss) + "\n" + out;
    (void)!::write(fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  size_t nl = report.find('\n');
  ASSERT_NE(nl, std::string::npos) << report;
  EXPECT_LT(std::stol(report.substr(0, nl)), 64 * 1024) << "KiB more at most";
  EXPECT_EQ(report.substr(nl + 1), numbered({{1, "一"}}) + "……(共 3 行,已截断,可用 offset/limit 续读)\n");

  // A line end and a character split between two blocks of 64 KiB.
  std::string hundred(99, 'c');
  hundred += '\n';
  std::string text;
  for (int i = 0; i < 655; ++i) text += hundred;
  text += std::string(35, 'a') + "\r\n";  // the CR is byte 65535
  for (int i = 0; i < 655; ++i) text += hundred;
  text += std::string(34, 'b') + "中\n";    // the character starts at 131071
  ASSERT_EQ(text.find('\r'), 65535u);
  ASSERT_EQ(text.find("中"), 131071u);
  test::write_file(project / "split.txt", text);
  EXPECT_EQ(run(project, ReadFileCall{"split.txt", 655, 1}),
            "  656\t" + std::string(35, 'a') + "\n……(共 1312 行,已截断,可用 offset/limit 续读)\n");
  EXPECT_EQ(run(project, ReadFileCall{"split.txt", 1311, 1}), " 1312\t" + std::string(34, 'b') + "中\n");
  // A stray byte far past the window still makes the file unreadable.
  test::write_file(project / "late.txt", "ok\n" + std::string(200000, 'x') + "\xff\n");
  EXPECT_EQ(run(project, ReadFileCall{"late.txt", std::nullopt, 1}), "错误: stream did not contain valid UTF-8");
  test::write_file(project / "cut.txt", "ok \xe4\xb8");
  EXPECT_EQ(run(project, ReadFileCall{"cut.txt", std::nullopt, std::nullopt}), "错误: stream did not contain valid UTF-8");
}

TEST(EditTool, RefusesFilesOverTheCap) {
  TempDir project;
  sparse_file(project / "huge.txt", "needle\n", static_cast<off_t>(kMaxEditBytes) + 1);
  EXPECT_EQ(run(project, EditCall{"huge.txt", "needle", "pin", false}),
            "错误: 文件超过 64 MiB,edit 不处理这么大的文件");
  EXPECT_EQ(fs::file_size(project / "huge.txt"), kMaxEditBytes + 1);
  // At the cap it is still edited.
  sparse_file(project / "cap.txt", "needle\n", static_cast<off_t>(kMaxEditBytes));
  EXPECT_EQ(run(project, EditCall{"cap.txt", "needle", "pin", false}), "已替换 1 处");
}

TEST(EditTool, MatchRules) {
  TempDir project;
  struct Case {
    std::string before;
    EditCall call;
    std::string result;
    std::string after;
  };
  const Case cases[] = {
      {"a = 1\nb = 2\n", {"f", "b = 2", "b = 3", false}, "已替换 1 处", "a = 1\nb = 3\n"},
      {"x x\n", {"f", "x", "y", false}, "错误: old_string 出现 2 次,需更多上下文或 replace_all", "x x\n"},
      {"x x\n", {"f", "x", "y", true}, "已替换 2 处", "y y\n"},
      {"aaaa", {"f", "aa", "b", true}, "已替换 2 处", "bb"},  // non-overlapping
      {"abc", {"f", "  abc", "z", false}, "错误: old_string 未在文件中找到,请核对(注意空白/缩进)", "abc"},
      {"", {"f", "", "new", false}, "已替换 1 处", "new"},
      {"汉字", {"f", "", "-", false}, "错误: old_string 出现 3 次,需更多上下文或 replace_all", "汉字"},
      {"汉字", {"f", "", "-", true}, "已替换 3 处", "-汉-字-"},
  };
  for (const auto& c : cases) {
    test::write_file(project / "f", c.before);
    EXPECT_EQ(run(project, c.call), c.result) << c.before;
    EXPECT_EQ(test::read_file(project / "f"), c.after) << c.before;
  }
}

TEST(EditTool, KeepsModeAndLinks) {
  TempDir project;
  test::write_file(project / "run.sh", "echo old\n");
  ::chmod((project / "run.sh").c_str(), 0751);
  EXPECT_EQ(run(project, EditCall{"run.sh", "old", "new", false}), "已替换 1 处");
  EXPECT_EQ(test::file_mode(project / "run.sh"), 0751u);
  EXPECT_EQ(test::read_file(project / "run.sh"), "echo new\n");

  // Through a symbolic link the target changes and the link stays.
  fs::create_symlink("run.sh", project / "link.sh");
  EXPECT_EQ(run(project, EditCall{"link.sh", "new", "newer", false}), "已替换 1 处");
  EXPECT_TRUE(fs::is_symlink(project / "link.sh"));
  EXPECT_EQ(test::read_file(project / "run.sh"), "echo newer\n");

  // Hard links keep sharing the new content.
  fs::create_hard_link(project / "run.sh", project / "hard.sh");
  EXPECT_EQ(run(project, EditCall{"hard.sh", "newer", "newest", false}), "已替换 1 处");
  EXPECT_EQ(test::read_file(project / "run.sh"), "echo newest\n");

  // A file of another owner keeps its owner and group.
  if (::geteuid() == 0) {
    test::write_file(project / "theirs.txt", "one\n");
    ASSERT_EQ(::chown((project / "theirs.txt").c_str(), 65534, 65534), 0);
    EXPECT_EQ(run(project, EditCall{"theirs.txt", "one", "two", false}), "已替换 1 处");
    EXPECT_EQ(run(project, WriteCall{"theirs.txt", "three\n"}), "已写入 6 字节到 theirs.txt");
    struct stat st;
    ASSERT_EQ(::stat((project / "theirs.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(test::read_file(project / "theirs.txt"), "three\n");
  }

  // A read-only file stays untouched.
  test::write_file(project / "ro.txt", "keep\n");
  ::chmod((project / "ro.txt").c_str(), 0444);
  if (::geteuid() != 0) {
    EXPECT_EQ(run(project, EditCall{"ro.txt", "keep", "lost", false}).rfind("错误: Permission denied", 0), 0u);
    EXPECT_EQ(test::read_file(project / "ro.txt"), "keep\n");
  }
  EXPECT_EQ(run(project, EditCall{"nope.txt", "a", "b", false}), "错误: No such file or directory (os error 2)");
}

TEST(WriteTool, CreatesFoldersAndReportsBytes) {
  TempDir project;
  EXPECT_EQ(run(project, WriteCall{"a/b/c.txt", "你好吗"}), "已写入 9 字节到 a/b/c.txt");
  EXPECT_EQ(test::read_file(project / "a/b/c.txt"), "你好吗");
  EXPECT_EQ(run(project, WriteCall{"a/b/c.txt", ""}), "已写入 0 字节到 a/b/c.txt");
  EXPECT_EQ(test::read_file(project / "a/b/c.txt"), "");

  // Replacing keeps the file's mode; a new file gets the usual mode.
  test::write_file(project / "tool", "v1");
  ::chmod((project / "tool").c_str(), 0700);
  run(project, WriteCall{"tool", "v2"});
  EXPECT_EQ(test::file_mode(project / "tool"), 0700u);
  mode_t mask = ::umask(022);
  run(project, WriteCall{"fresh.txt", "x"});
  ::umask(mask);
  EXPECT_EQ(test::file_mode(project / "fresh.txt"), 0644u);

  // A file in the way of a folder, and a folder in the way of the file.
  EXPECT_EQ(run(project, WriteCall{"fresh.txt/inner", "x"}).rfind("错误: ", 0), 0u);
  EXPECT_EQ(run(project, WriteCall{"a/b", "x"}).rfind("错误: ", 0), 0u);
  EXPECT_TRUE(fs::is_directory(project / "a/b"));
}

// The leftover of a writer killed before its rename, in `dir`: its own
// temporary name, a process that is gone and no lock on it.
std::string killed_writers_leftover(const fs::path& dir, const std::string& leaf) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    std::string name;
    UniqueFd fd = create_own_temp(AT_FDCWD, (dir / leaf).native(), name);
    (void)!::write(fd.get(), "half", 4);
    std::string leaf_name = fs::path(name).filename().string() + "\n";
    (void)!::write(fds[1], leaf_name.data(), leaf_name.size());
    for (;;) ::pause();
  }
  ::close(fds[1]);
  std::string name;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') name += c;
  ::close(fds[0]);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return name;
}

// Files named like temporaries are the user's; of what lies beside the file
// written, only a killed writer's leftover goes, and never a tracked file,
// whatever its name. In a plain repository and in a linked work tree.
TEST(WriteTool, UserFilesNamedLikeTemporariesSurvive) {
  for (bool linked : {false, true}) {
    TempDir top;
    fs::path repo = top / "repo";
    fs::create_directory(repo);
    test::sh("git init -q && git config user.email t@t && git config user.name t", repo);
    fs::path project = repo;
    if (linked) {
      test::write_file(repo / "seed", "s");
      test::sh("git add seed && git commit -qm seed && git worktree add -q ../wt", repo);
      project = top / "wt";
    }
    pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    ::waitpid(ended, nullptr, 0);
    const std::string tracked_mark = ".notes.txt.kivtmp." + std::to_string(ended) + ".AbC123";
    const std::map<std::string, std::string> user = {
        {"notes.txt", "old note\n"},
        {".db.tmp.999997.sqlite", "db"},
        {".notes.txt.tmp.999998.backup", "backup"},
        {".zz.tmp.999999.abcdef", "zz"},
        {tracked_mark, "mine"},
    };
    for (const auto& [name, text] : user) test::write_file(project / name, text);
    test::sh("git add notes.txt .db.tmp.999997.sqlite '" + tracked_mark + "'", project);
    std::string leftover = killed_writers_leftover(project, "notes.txt");
    ASSERT_TRUE(own_temp_owner(leftover)) << leftover;
    ASSERT_TRUE(fs::exists(project / leftover));

    std::vector<TodoItem> todos;
    EXPECT_EQ(execute_builtin_tool(EditCall{"notes.txt", "old", "new", false}, project, todos), "已替换 1 处");
    EXPECT_FALSE(fs::exists(project / leftover)) << linked;
    std::string second = killed_writers_leftover(project, "notes.txt");
    EXPECT_EQ(execute_builtin_tool(WriteCall{"notes.txt", "newest\n"}, project, todos),
              "已写入 7 字节到 notes.txt");
    EXPECT_FALSE(fs::exists(project / second)) << linked;

    std::map<std::string, std::string> now;
    for (const auto& e : fs::directory_iterator(project))
      if (e.is_regular_file()) now[e.path().filename().string()] = test::read_file(e.path());
    std::map<std::string, std::string> expected = user;
    expected["notes.txt"] = "newest\n";
    if (!linked) EXPECT_EQ(now, expected);
    else {
      expected["seed"] = "s";
      expected[".git"] = now[".git"];
      EXPECT_EQ(now, expected);
    }
  }
}

// A folder named as kiv names its temporary files, with a pid that is gone,
// is the user's: an edit beside it leaves everything in it as it was (an
// untracked file, and in a repository a staged one), in a plain folder and
// in a repository, contained or not.
TEST(EditTool, UserFoldersNamedLikeTemporariesSurvive) {
  pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  const std::string folder = ".x.kivtmp." + std::to_string(ended) + ".abcdef";
  const std::string untracked(std::string("\0\xff user data\n", 13));
  for (bool repo : {false, true}) {
    for (Containment how : {Containment::none, Containment::read_only}) {
      if (how == Containment::read_only && !sandbox::beneath_supported()) continue;
      SCOPED_TRACE(std::string(repo ? "repository" : "plain folder") +
                   (how == Containment::none ? "" : ", contained"));
      TempDir project;
      test::write_file(project / "notes.txt", "old\n");
      test::write_file(project / folder / "untracked.bin", untracked);
      test::write_file(project / folder / "deep" / "staged.txt", "staged\n");
      if (repo) test::sh("git init -q && git add '" + folder + "/deep/staged.txt'", project.path());
      std::vector<TodoItem> todos;
      EXPECT_EQ(execute_builtin_tool(EditCall{"notes.txt", "old", "new", false}, project.path(), todos, how),
                "已替换 1 处");
      EXPECT_EQ(test::read_file(project / "notes.txt"), "new\n");
      EXPECT_EQ(test::read_file(project / folder / "untracked.bin"), untracked);
      EXPECT_EQ(test::read_file(project / folder / "deep" / "staged.txt"), "staged\n");
    }
  }
}

// File names up to the system's limit of 255 bytes stay editable: the
// temporary name beside them is shortened, never cut inside a character,
// and nothing of it is left.
TEST(EditTool, FilesWithTheLongestLegalNamesAreEditable) {
  std::string cjk;
  while (cjk.size() < 255) cjk += "中";  // 255 bytes: a shortened leaf ends inside a character
  for (const std::string& name : {std::string(250, 'n'), std::string(255, 'm'), cjk}) {
    for (Containment how : {Containment::none, Containment::read_only}) {
      if (how == Containment::read_only && !sandbox::beneath_supported()) continue;
      SCOPED_TRACE(std::to_string(name.size()) + (how == Containment::none ? "" : ", contained"));
      TempDir project;
      test::write_file(project / name, "old\n");
      std::vector<TodoItem> todos;
      EXPECT_EQ(execute_builtin_tool(EditCall{name, "old", "new", false}, project.path(), todos, how), "已替换 1 处");
      EXPECT_EQ(test::read_file(project / name), "new\n");
      EXPECT_EQ(execute_builtin_tool(WriteCall{name, "newer\n"}, project.path(), todos, how),
                "已写入 6 字节到 " + name);
      EXPECT_EQ(test::read_file(project / name), "newer\n");
      std::vector<std::string> left;
      for (const auto& e : fs::directory_iterator(project.path())) left.push_back(e.path().filename().string());
      EXPECT_EQ(left, std::vector<std::string>{name});
    }
  }
}

TEST(ListDirTool, OrderAndMarkers) {
  TempDir project;
  test::write_file(project / "b.txt", "");
  test::write_file(project / "Z.txt", "");
  fs::create_directories(project / "a_dir/inner");
  fs::create_symlink("a_dir", project / "link_to_dir");
  test::write_file(project / std::string("bad\xff", 4), "");
  EXPECT_EQ(run(project, ListDirCall{}), "Z.txt\na_dir/\nb.txt\nbad\xEF\xBF\xBD\nlink_to_dir");
  EXPECT_EQ(run(project, ListDirCall{"a_dir"}), "inner/");
  EXPECT_EQ(run(project, ListDirCall{"a_dir/inner"}), "");
  EXPECT_EQ(run(project, ListDirCall{"b.txt"}), "错误: Not a directory (os error 20)");
  EXPECT_EQ(run(project, ListDirCall{"gone"}), "错误: No such file or directory (os error 2)");
}

TEST(GrepTool, BothSearchProgramsFindAndLimit) {
  TempDir project;
  test::write_file(project / "src/main.c", "int main() {\n  return 0;\n}\n");
  test::write_file(project / "notes.md", "say main twice: main\n");
  // rg is asked for at most 200 matches per file, so the matches are spread.
  std::string many;
  for (int i = 0; i < 150; ++i) many += "hit " + std::to_string(i) + "\n";
  test::write_file(project / "many/1.txt", many);
  test::write_file(project / "many/2.txt", many);
  test::write_file(project / "big.txt", many + many);

  for (SearchProgram prog : {SearchProgram::rg, SearchProgram::grep}) {
    SCOPED_TRACE(prog == SearchProgram::rg ? "rg" : "grep");
    EXPECT_EQ(search_with(prog, "main", std::string("src"), project.path()), "src/main.c:1:int main() {");
    EXPECT_EQ(search_with(prog, "absent_word", std::nullopt, project.path()), "(无匹配)");
    EXPECT_EQ(search_with(prog, "x", std::string("no/such/dir"), project.path()), "(无匹配)");
    EXPECT_EQ(search_with(prog, "[unclosed", std::nullopt, project.path()), "(无匹配)");
    // A pattern that starts like an option is still a pattern.
    test::write_file(project / "opt.txt", "--help me\n");
    EXPECT_EQ(search_with(prog, "--help", std::string("opt.txt"), project.path()),
              "1:--help me");
    std::string out = search_with(prog, "hit", std::string("many"), project.path());
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 200);
    EXPECT_EQ(out.substr(out.size() - 29), "\n……(仅显示前 200 行)");
    EXPECT_NE(out.find(":150:hit 149\n"), std::string::npos);
    // Within one file rg stops at 200 matches, grep reports all of them.
    out = search_with(prog, "hit", std::string("big.txt"), project.path());
    EXPECT_EQ(out.substr(0, 8), "1:hit 0\n");
    EXPECT_EQ(out.find("仅显示前") == std::string::npos, prog == SearchProgram::rg) << out.substr(out.size() - 40);
  }
}

TEST(GrepTool, PathThatLooksLikeAnOptionStaysAPath) {
  TempDir project;
  test::write_file(project / "a.txt", "needle\n");
  test::write_file(project / "--pre=sh", "needle in an odd name\n");
  fs::path marker = project / "marker";
  // With "--pre=sh" read as an option, rg would pipe every file through sh.
  test::write_file(project / "evil.sh", "touch " + marker.string() + "\n");
  for (SearchProgram prog : {SearchProgram::rg, SearchProgram::grep}) {
    std::string out = search_with(prog, "needle|touch", std::string("--pre=sh"), project.path());
    EXPECT_FALSE(fs::exists(marker)) << out;
    out = search_with(prog, "needle", std::string("--pre=sh"), project.path());
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(out, "1:needle in an odd name");
  }
}

TEST(GrepTool, DashPathNeverReadsOurInput) {
  TempDir project;
  // Our stdin holds a match; "-" as the path must not make the search read it.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ASSERT_EQ(::write(pipe_fds[1], "needle\n", 7), 7);
  ::close(pipe_fds[1]);
  int saved = ::dup(0);
  ::dup2(pipe_fds[0], 0);
  ::close(pipe_fds[0]);
  std::string outs[2];
  for (SearchProgram prog : {SearchProgram::rg, SearchProgram::grep})
    outs[prog == SearchProgram::rg ? 0 : 1] = search_with(prog, "needle", std::string("-"), project.path());
  char left[16] = {0};
  ssize_t n = ::read(0, left, sizeof left);
  ::dup2(saved, 0);
  ::close(saved);
  EXPECT_EQ(outs[0], "(无匹配)");
  EXPECT_EQ(outs[1], "(无匹配)");
  EXPECT_EQ(std::string(left, n > 0 ? n : 0), "needle\n");
}

// The search has no time limit, so a FIFO is never searched: named as the
// path it is refused as the read tool refuses it; met in a folder it is
// skipped.
TEST(GrepTool, AFifoIsNeverWaitedOn) {
  TempDir project;
  test::write_file(project / "dir/a.txt", "x marks\n");
  ASSERT_EQ(::mkfifo((project / "p").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((project / "dir/q").c_str(), 0600), 0);
  fs::create_symlink("p", project / "to_p");
  EXPECT_EQ(run(project, ReadFileCall{"p", std::nullopt, std::nullopt}), "错误: 不是普通文件");
  EXPECT_EQ(run(project, GrepCall{"x", std::string("p")}), "错误: 不是普通文件");
  for (SearchProgram prog : {SearchProgram::rg, SearchProgram::grep}) {
    SCOPED_TRACE(prog == SearchProgram::rg ? "rg" : "grep");
    for (const char* named : {"p", "to_p", "dir/q"})
      EXPECT_THROW(search_with(prog, "x", std::string(named), project.path()), Error) << named;
    EXPECT_EQ(search_with(prog, "x", std::string("dir"), project.path()), "dir/a.txt:1:x marks");
  }
}

TEST(GrepTool, ChoosesGrepWithoutRgOnPath) {
  TempDir project;
  TempDir bin;
  fs::create_symlink("/usr/bin/grep", bin / "grep");
  test::write_file(project / "a.txt", "alpha\n");
  {
    test::EnvGuard path("PATH", bin.path().string());
    EXPECT_FALSE(program_on_path("rg"));
    EXPECT_EQ(choose_search_program(), SearchProgram::grep);
    EXPECT_EQ(run(project, GrepCall{"alp", std::nullopt}), "./a.txt:1:alpha");
  }
  {
    // Without PATH, as exec: the system's folders.
    test::EnvGuard path("PATH", std::nullopt);
    EXPECT_TRUE(program_on_path("grep"));
  }
  test::write_file(bin / "rg", "not even executable");
  test::EnvGuard path("PATH", "/nonexistent::" + bin.path().string());
  EXPECT_TRUE(program_on_path("rg"));
  EXPECT_EQ(choose_search_program(), SearchProgram::rg);
}

TEST(TodoWriteTool, ReplacesListAndRenders) {
  TempDir project;
  std::vector<TodoItem> todos{{"old", true}};
  EXPECT_EQ(execute_builtin_tool(TodoWriteCall{{{"读代码", false}, {"改测试", true}}}, project.path(), todos),
            "1. [ ] 读代码\n2. [x] 改测试");
  EXPECT_EQ(todos, (std::vector<TodoItem>{{"读代码", false}, {"改测试", true}}));
  EXPECT_EQ(execute_builtin_tool(TodoWriteCall{}, project.path(), todos), "(待办为空)");
  EXPECT_TRUE(todos.empty());
  // Other tools leave the list alone.
  todos = {{"keep", false}};
  execute_builtin_tool(ListDirCall{}, project.path(), todos);
  EXPECT_EQ(todos.size(), 1u);
}

TEST(TruncateToolOutput, CapsAtCharacters) {
  std::string exact;
  for (int i = 0; i < 50000; ++i) exact += "字";
  EXPECT_EQ(truncate_tool_output(exact), exact);
  std::string over = exact + "x";
  std::string cut = truncate_tool_output(over);
  EXPECT_EQ(cut, exact + "\n……(输出过长已截断)");
  EXPECT_EQ(truncate_tool_output(cut), cut.substr(0, exact.size()) + "\n……(输出过长已截断)");

  // Results of the tools pass through the cap.
  TempDir project;
  test::write_file(project / "big.txt", std::string(60000, 'a'));
  std::string out = run(project, GrepCall{"a", "big.txt"});
  EXPECT_EQ(out.size(), 50000u + std::string("\n……(输出过长已截断)").size());
}

TEST(LimitOutputLines, SplitsLikeReadFile) {
  EXPECT_EQ(limit_output_lines("a\r\nb\n"), "a\nb");
  std::string lines;
  for (int i = 0; i < 200; ++i) lines += "l\n";
  EXPECT_EQ(limit_output_lines(lines), lines.substr(0, lines.size() - 1));
  EXPECT_EQ(limit_output_lines(lines + "m"), lines.substr(0, lines.size() - 1) + "\n……(仅显示前 200 行)");
}

}  // namespace
}  // namespace kiv
