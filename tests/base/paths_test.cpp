#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "base/error.h"
#include "base/own_temp.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "support/test_support.h"

namespace kiv {
namespace {

using test::error_message;

TEST(Paths, HomeDirectoryRules) {
  {
    test::EnvGuard home("HOME", "/some/home");
    EXPECT_EQ(home_dir(), fs::path("/some/home"));
    EXPECT_EQ(kiv_dir(), fs::path("/some/home/.kiv"));
  }
  {
    test::EnvGuard home("HOME", "");
    set_user_db_home_lookup([] { return std::optional<fs::path>("/db/home"); });
    EXPECT_EQ(home_dir(), fs::path("/db/home"));
    set_user_db_home_lookup([] { return std::optional<fs::path>(); });
    EXPECT_EQ(home_dir(), std::nullopt);
    EXPECT_EQ(kiv_dir(), fs::path(".kiv"));
    set_user_db_home_lookup(nullptr);
  }
}

TEST(Paths, AtomicWriteKeepsSymlinkAndMode) {
  test::TempDir dir;
  fs::path real = dir / "real.toml";
  test::write_file(real, "old");
  fs::create_symlink(real, dir / "link.toml");
  write_file_atomic(dir / "link.toml", "new");
  EXPECT_TRUE(fs::is_symlink(dir / "link.toml"));
  EXPECT_EQ(test::read_file(real), "new");
  EXPECT_EQ(test::file_mode(real), 0600u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

// Only kiv's own temporary name gives a pid; names a user's file may carry
// (and the older ".tmp." form) give none.
TEST(OwnTemporaries, OnlyTheirOwnNameGivesAPid) {
  const std::pair<const char*, std::optional<pid_t>> cases[] = {
      {".a.b.kivtmp.42.xXx9X0", 42},
      {"..kivtmp.7.AbCdEf", std::nullopt},    // no name before the mark
      {".kivtmp.42.xXxXxX", std::nullopt},
      {".a.kivtmp.4x2.xXxXxX", std::nullopt},
      {".a.kivtmp.42.xXxXx", std::nullopt},   // five after the pid
      {".a.kivtmp.42.xXx-xX", std::nullopt},  // not a letter or digit
      {".a.kivtmp..xXxXxX", std::nullopt},
      {".a.kivtmp.0.xXxXxX", std::nullopt},
      {"a.kivtmp.42.xXxXxX", std::nullopt},
      {".a.tmp.42.xXxXxX", std::nullopt},
      {".db.tmp.999997.sqlite", std::nullopt},
  };
  for (const auto& [name, pid] : cases) EXPECT_EQ(own_temp_owner(name), pid) << name;
  const std::string made = own_temp_name("notes.txt");
  EXPECT_EQ(own_temp_owner(made), ::getpid()) << made;
  EXPECT_TRUE(made.starts_with(".notes.txt.kivtmp.")) << made;
  // A leaf too long for the limit is shortened at a character boundary.
  std::string cjk;
  while (cjk.size() < 255) cjk += "中";
  for (size_t limit : {kNameMax, size_t{143}}) {
    const std::string shortened = own_temp_name(cjk, limit);
    EXPECT_LE(shortened.size(), limit) << shortened;
    EXPECT_GE(shortened.size(), limit - 2) << shortened;
    EXPECT_TRUE(utf8::is_valid(shortened)) << shortened;
    EXPECT_TRUE(shortened.starts_with(".中中")) << shortened;
    EXPECT_EQ(own_temp_owner(shortened), ::getpid()) << shortened;
  }
}

TEST(Paths, AtomicWriteThroughADanglingLinkCreatesItsTarget) {
  test::TempDir dir;
  fs::create_directories(dir / "store");
  fs::create_symlink("store/config.toml", dir / "config.toml");
  write_file_atomic(dir / "config.toml", "x = 1\n");
  EXPECT_TRUE(fs::is_symlink(dir / "config.toml"));
  EXPECT_EQ(test::read_file(dir / "store/config.toml"), "x = 1\n");
}

TEST(Paths, CreateDirsAndReadErrors) {
  test::TempDir dir;
  create_dirs(dir / "a/b/c");
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
  create_dirs(dir / "t/u/");
  EXPECT_TRUE(fs::is_directory(dir / "t/u"));
  // A dangling link or a file in the way is an error, not a directory.
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_THROW(create_dirs(dir / "dangling"), Error);
  test::write_file(dir / "f", "");
  EXPECT_THROW(create_dirs(dir / "f/g"), Error);
  // A path that cannot be looked up is our error too, not a library one.
  fs::create_symlink(dir / "loop", dir / "loop");
  EXPECT_THROW(ensure_private_dir(dir / "loop"), Error);
  ensure_private_dir(dir / "p");
  EXPECT_EQ(test::file_mode(dir / "p"), 0700u);
  try {
    read_file(dir / "missing");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
  }
}

TEST(RegularFile, OnlyARegularFileOfBoundedSizeIsReadOrOpened) {
  test::TempDir dir;
  test::write_file(dir / "eight", "12345678");
  EXPECT_EQ(read_regular_file(dir / "eight", 8), "12345678");
  EXPECT_EQ(error_message([&] { read_regular_file(dir / "eight", 7); }), "文件过大(超过 7 字节)");
  EXPECT_EQ(error_message([&] { read_regular_file(dir / "eight", 0); }), "文件过大(超过 0 字节)");
  // Devices are refused before anything is read from them: /dev/zero would
  // never end, /dev/null reads as an empty file.
  fs::create_symlink("/dev/zero", dir / "zero");
  for (const char* path : {"/dev/null", "/dev/zero"})
    EXPECT_EQ(error_message([&] { read_regular_file(path, 1u << 20); }), "不是普通文件") << path;
  EXPECT_EQ(error_message([&] { read_regular_file(dir / "zero", 1u << 20); }), "不是普通文件");
  EXPECT_EQ(error_message([&] { read_regular_file(dir.path(), 1u << 20); }), "Is a directory (os error 21)");
  EXPECT_EQ(error_message([&] { read_regular_file(dir / "missing", 1u << 20); }),
            "No such file or directory (os error 2)");
  // Writing: a device is not opened, a new file is created, a missing one
  // without O_CREAT is the system's error.
  EXPECT_EQ(error_message([&] { open_regular_file(dir / "zero", O_WRONLY | O_TRUNC); }), "不是普通文件");
  int fd = open_regular_file(dir / "new", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::close(fd);
  EXPECT_EQ(test::file_mode(dir / "new"), 0600u);
  EXPECT_EQ(error_message([&] { open_regular_file(dir / "absent", O_WRONLY); }),
            "No such file or directory (os error 2)");
}

TEST(RegularFile, TheCapIsShownInWholeUnits) {
  test::TempDir dir;
  test::write_file(dir / "f", std::string(2049, 'x'));
  EXPECT_EQ(error_message([&] { read_regular_file(dir / "f", 2048); }), "文件过大(超过 2 KiB)");
  test::write_file(dir / "g", std::string((1u << 20) + 1, 'x'));
  EXPECT_EQ(error_message([&] { read_regular_file(dir / "g", 1u << 20); }), "文件过大(超过 1 MiB)");
}

TEST(RealLocation, FollowsLinksAtTheEndDanglingOnesToo) {
  test::TempDir dir;
  fs::create_directories(dir / "a/b");
  fs::create_symlink("a/b", dir / "ab");
  fs::create_symlink("../../outside.md", dir / "a/b/out");
  fs::create_symlink(dir / "ab/out", dir / "chain");
  fs::path parent = dir.path().parent_path();
  EXPECT_EQ(real_location(dir / "ab/new.md"), dir / "a/b/new.md");
  EXPECT_EQ(real_location(dir / "a/b/out"), dir / "outside.md");
  EXPECT_EQ(real_location(dir / "chain"), dir / "outside.md");
  // ".." after a link leaves the folder the link leads to.
  EXPECT_EQ(real_location(dir / "a/../ab/../b"), dir / "a/b");
  fs::create_symlink("loop", dir / "loop");
  EXPECT_EQ(real_location(dir / "loop").filename(), "loop");
}

TEST(PathChecks, WithinAndGitFolders) {
  struct Row {
    const char* path;
    const char* root;
    bool within;
  };
  const Row rows[] = {
      {"/p/q", "/p/q", true},
      {"/p/q/r", "/p/q/", true},
      {"/p/q/./r", "/p/q", true},
      {"/", "/", true},
      {"/etc/shadow", "/", true},
      {"/p/qr", "/p/q", false},
      {"/p", "/p/q", false},
      {"p/q", "/p", false},
      // Questions that would let paths in unresolved are answered no, in
      // every build.
      {"/etc/shadow", "", false},
      {"", "", false},
      {"p/q", "p", false},
      {"/proj/../etc/shadow", "/proj", false},
      {"/p/q/../../etc/passwd", "/p/q", false},
      {"/p/q/..", "/p/q", false},
      {"/p/q/r", "/p/q/../q", false},
      {"/etc/shadow", "/p/..", false},
  };
  for (const Row& row : rows) EXPECT_EQ(path_within(row.path, row.root), row.within) << row.path << " in " << row.root;
  for (const char* path : {"/p/.git", "/p/.git/config", "/p/sub/.GIT/hooks/x", ".Git"})
    EXPECT_TRUE(in_git_folder(path)) << path;
  for (const char* path : {"/p/.github/x", "/p/x.git", "/p/.gitignore", "/p/git/config", ""})
    EXPECT_FALSE(in_git_folder(path)) << path;
}

}  // namespace
}  // namespace kiv
