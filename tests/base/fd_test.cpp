/*
 * Checks that UniqueFd owns one descriptor: it closes it at scope end, on reset, and when a moved
 * descriptor is assigned over it, while release() hands the descriptor back still open. close()
 * returns the errno and clears the owner either way. Also checks that TempFolder makes a mode 0700
 * folder with the given prefix directly under its parent, removes it with its contents (links
 * included but not followed) on destruction, move or remove(), and records errno when creation
 * fails.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <utility>

#include "base/fd.h"
#include "base/temp_folder.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// F_GETFD fails on a descriptor that is not open, so each check runs before any new open could
// reuse the same number.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns a
// value.
int open_null() {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  return fd;
}

TEST(UniqueFd, ClosesAtScopeEndAndFollowsMovesAndResets) {
  int a = open_null();
  {
    UniqueFd owner(a);
    EXPECT_TRUE(owner.valid());
  }
  EXPECT_FALSE(is_open(a));

  a = open_null();
  int b = open_null();
  UniqueFd first(a);
  UniqueFd second(b);
  second = std::move(first);  // b is closed, a moves over
  EXPECT_FALSE(is_open(b));
  EXPECT_FALSE(first.valid());
  EXPECT_EQ(second.get(), a);
  UniqueFd third(std::move(second));
  EXPECT_EQ(third.get(), a);
  EXPECT_TRUE(is_open(a));

  b = open_null();
  // reset closes the descriptor already held (a) before taking b.
  third.reset(b);
  EXPECT_FALSE(is_open(a));
  EXPECT_EQ(third.get(), b);

  // After release, the descriptor is no longer the owner's to close, so the test closes it itself.
  int kept = third.release();
  EXPECT_FALSE(third.valid());
  EXPECT_TRUE(is_open(kept));
  ::close(kept);
}

TEST(UniqueFd, CheckedCloseReportsTheFailure) {
  UniqueFd empty;
  // Closing an empty owner succeeds and returns 0.
  EXPECT_EQ(empty.close(), 0);

  UniqueFd good(open_null());
  EXPECT_EQ(good.close(), 0);
  EXPECT_FALSE(good.valid());

  // A descriptor that was closed behind the owner's back fails to close.
  int fd = open_null();
  UniqueFd stale(fd);
  ::close(fd);
  // The failed close still leaves the owner empty, so its destructor does not try again.
  EXPECT_EQ(stale.close(), EBADF);
  EXPECT_FALSE(stale.valid());
}

TEST(TempFolder, IsPrivateAndRemovedWithItsContents) {
  fs::path parent = fs::temp_directory_path();
  fs::path kept;
  {
    TempFolder folder(parent, "kiv-tf-test-");
    ASSERT_TRUE(folder.ok());
    kept = folder.path();
    EXPECT_EQ(kept.parent_path(), parent);
    EXPECT_TRUE(kept.filename().string().starts_with("kiv-tf-test-"));
    struct stat st;
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    // Only the permission bits are compared: the folder must be private to its owner.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    fs::create_directories(kept / "a" / "b");
    std::ofstream(kept / "a" / "b" / "f") << "x";
    // A link out of the folder is removed, not what it points at.
    fs::create_directory_symlink(parent, kept / "a" / "out");
  }
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_TRUE(fs::exists(parent));
}

TEST(TempFolder, MoveHandsOverAndFailureIsReported) {
  fs::path parent = fs::temp_directory_path();
  TempFolder a(parent, "kiv-tf-test-");
  TempFolder b(parent, "kiv-tf-test-");
  ASSERT_TRUE(a.ok() && b.ok());
  fs::path a_path = a.path(), b_path = b.path();
  b = std::move(a);  // b's own folder goes
  EXPECT_FALSE(fs::exists(b_path));
  EXPECT_FALSE(a.ok());
  EXPECT_EQ(b.path(), a_path);
  b.remove();
  EXPECT_FALSE(fs::exists(a_path));
  EXPECT_FALSE(b.ok());

  // A parent path that does not exist makes creation fail, and error() keeps ENOENT.
  TempFolder missing(parent / "kiv-no-such-dir" / "deeper", "x-");
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), ENOENT);
}

}  // namespace
}  // namespace kiv
