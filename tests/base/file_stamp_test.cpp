// Kept answers follow the file system: each kind of change made between two
// looks is seen, by the kernel's watch and by stamps alike.
#include "base/file_stamp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/process.h"
#include "support/test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// Until everything made so far is a second and more in the past: what
// changed within the clock's last tick is not kept.
void wait_until_settled() {
  struct timespec made {};
  ::clock_gettime(CLOCK_REALTIME, &made);
  for (struct timespec now = made; now.tv_sec < made.tv_sec + 2; ::clock_gettime(CLOCK_REALTIME, &now))
    ::usleep(50'000);
}

void write_in_place(const fs::path& file, const std::string& text) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// Watched by the kernel (false) or compared by stamps (true).
class FileStampTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { force_file_stamps(GetParam()); }
  void TearDown() override { force_file_stamps(false); }

  // The entries of `path`, once kept: compared by stamps, a folder above
  // that another process changed within the last tick is not kept yet.
  static WatchedEntries kept(const std::string& path) {
    for (int tries = 0;; ++tries) {
      WatchedEntries entries;
      entries.add_path(path);
      if ((entries.usable() && entries.unchanged()) || tries == 10) {
        EXPECT_TRUE(entries.usable() && entries.unchanged()) << path;
        return entries;
      }
      wait_until_settled();
    }
  }

  // Below the working folder: compared by stamps, a folder on the way
  // that other tests make names in (the temporary folder) is never kept.
  struct Here {
    Here() : path(fs::current_path() / ("file-stamp-test-" + std::to_string(::getpid()))) {
      fs::remove_all(path);
      fs::create_directories(path);
    }
    ~Here() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
    fs::path operator/(const std::string& name) const { return path / name; }
    fs::path path;
  } tmp_;
};

TEST_P(FileStampTest, SeesEachChangeMadeBetweenTwoLooks) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* watched;  // below the case's folder
    std::function<void(const fs::path&)> change;
  };
  const std::vector<Case> cases = {
      {"same-size edit in place", [](const fs::path& d) { test::write_file(d / "f", "aaaa"); }, "f",
       [](const fs::path& d) { write_in_place(d / "f", "bbbb"); }},
      {"renamed over",
       [](const fs::path& d) {
         test::write_file(d / "f", "aaaa");
         test::write_file(d / "g", "aaaa");
       },
       "f", [](const fs::path& d) { fs::rename(d / "g", d / "f"); }},
      {"removed", [](const fs::path& d) { test::write_file(d / "f", "a"); }, "f",
       [](const fs::path& d) { fs::remove(d / "f"); }},
      {"mode changed", [](const fs::path& d) { test::write_file(d / "f", "a"); }, "f",
       [](const fs::path& d) { fs::permissions(d / "f", fs::perms::owner_all); }},
      {"missing folder made below", [](const fs::path& d) { fs::create_directories(d / "top/src"); },
       "top/src/.git", [](const fs::path& d) { fs::create_directory(d / "top/src/.git"); }},
      {"link retargeted",
       [](const fs::path& d) {
         test::write_file(d / "a/x", "1");
         test::write_file(d / "b/x", "1");
         fs::create_directory_symlink(d / "a", d / "l");
       },
       "l/x",
       [](const fs::path& d) {
         fs::remove(d / "l");
         fs::create_directory_symlink(d / "b", d / "l");
       }},
      {"folder above renamed", [](const fs::path& d) { test::write_file(d / "top/sub/f", "1"); }, "top/sub/f",
       [](const fs::path& d) { fs::rename(d / "top/sub", d / "top/other"); }},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    fs::create_directories(tmp_ / std::to_string(i));
    cases[i].make(tmp_ / std::to_string(i));
  }
  wait_until_settled();
  for (size_t i = 0; i < cases.size(); ++i) {
    const fs::path dir = tmp_ / std::to_string(i);
    WatchedEntries entries = kept((dir / cases[i].watched).string());
    ASSERT_TRUE(entries.unchanged()) << cases[i].name;
    cases[i].change(dir);
    EXPECT_FALSE(entries.unchanged()) << cases[i].name;
  }
}

// What was changed just before it was looked at is not kept.
TEST_P(FileStampTest, KeepsNothingChangedWithinTheLastTick) {
  test::write_file(tmp_ / "f", "a");
  WatchedEntries entries;
  entries.add_path((tmp_ / "f").string());
  EXPECT_FALSE(entries.unchanged());
}

// A program added to a folder earlier in PATH, or made no longer
// executable, is found at the next lookup.
TEST_P(FileStampTest, FoundProgramsFollowPath) {
  const fs::path first = tmp_ / "first", second = tmp_ / "second";
  test::write_file(second / "tool", "#!/bin/sh\n");
  fs::create_directories(first);
  ::chmod((second / "tool").c_str(), 0755);
  test::EnvGuard path("PATH", first.string() + ":" + second.string());
  wait_until_settled();
  ASSERT_EQ(find_program("tool"), (second / "tool").string());
  ASSERT_EQ(find_program("tool"), (second / "tool").string());
  test::write_file(first / "tool", "#!/bin/sh\n");
  EXPECT_EQ(find_program("tool"), (second / "tool").string());  // not executable
  ::chmod((first / "tool").c_str(), 0755);
  EXPECT_EQ(find_program("tool"), (first / "tool").string());
  ::chmod((first / "tool").c_str(), 0644);
  EXPECT_EQ(find_program("tool"), (second / "tool").string());
}

INSTANTIATE_TEST_SUITE_P(WatchedOrStamped, FileStampTest, ::testing::Values(false, true),
                         [](const auto& param_info) { return param_info.param ? "stamps" : "watch"; });

// Writing a file beside a watched one, or making another in a folder on
// the way to it, changes no answer.
TEST(FileWatch, KeepsWhatDoesNotDependOnTheChange) {
  test::TempDir tmp;
  test::write_file(tmp / "f", "a");
  test::write_file(tmp / "other", "a");
  wait_until_settled();
  WatchedEntries entries;
  entries.add_path((tmp / "f").string());
  ASSERT_TRUE(entries.unchanged());
  write_in_place(tmp / "other", "b");
  test::write_file(tmp / "new", "c");
  EXPECT_TRUE(entries.unchanged());
}

// A forked child does not take the events the parent's answers wait for.
TEST(FileWatch, ForkedChildLeavesTheEventsToTheParent) {
  test::TempDir tmp;
  test::write_file(tmp / "f", "aaaa");
  wait_until_settled();
  WatchedEntries entries;
  entries.add_path((tmp / "f").string());
  ASSERT_TRUE(entries.unchanged());
  write_in_place(tmp / "f", "bbbb");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Whatever it answers, the child must not read the parent's events.
    const bool same = entries.unchanged();
    ::_exit(same ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(entries.unchanged());
}

}  // namespace
}  // namespace kiv
