#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/error.h"
#include "base/paths.h"
#include "support/test_support.h"

namespace kiv {
namespace {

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

}  // namespace
}  // namespace kiv
