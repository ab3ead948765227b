/*
 * Tests copy_tree and swap_into_place inside a fresh temporary folder for each test, where SetUp
 * makes src with the nested folders sub/deeper and an empty dst. The copy test mixes regular
 * files, an executable, links leading outside src and a FIFO, and expects only files and folders
 * to arrive, with modes kept and the rest reported in skipped. The swap test runs one installed
 * tree through a first install, a replacement, a missing source and a blocked aside folder,
 * checking which tree ends up where.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/temp_folder.h"
#include "base/tree_copy.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

class TreeCopy : public ::testing::Test {
 protected:
  TempFolder tmp{fs::temp_directory_path(), "kiv-tree-test-"};
  fs::path src() { return tmp.path() / "src"; }
  fs::path dst() { return tmp.path() / "dst"; }
  void SetUp() override {
    ASSERT_TRUE(tmp.ok());
    fs::create_directories(src() / "sub" / "deeper");
    fs::create_directory(dst());
  }
};

TEST_F(TreeCopy, CopiesFilesAndFoldersAndLeavesOutLinksAndSpecialFiles) {
  put(src() / "SKILL.md", "top");
  put(src() / "sub" / "run.sh", "#!/bin/sh\n");
  ::chmod((src() / "sub" / "run.sh").c_str(), 0750);
  put(src() / "sub" / "deeper" / "x", "deep");
  fs::path outside = tmp.path() / "outside";
  fs::create_directory(outside);
  put(outside / "secret", "no");
  // Both links lead outside src, and following them would pull outside/secret into dst, so the
  // copy must leave them out rather than copy through them.
  fs::create_symlink(outside / "secret", src() / "file-link");
  fs::create_directory_symlink(outside, src() / "sub" / "dir-link");
  ASSERT_EQ(::mkfifo((src() / "pipe").c_str(), 0600), 0);

  std::vector<std::string> skipped;
  copy_tree(src(), dst(), skipped);

  EXPECT_EQ(slurp(dst() / "SKILL.md"), "top");
  EXPECT_EQ(slurp(dst() / "sub" / "run.sh"), "#!/bin/sh\n");
  EXPECT_EQ(slurp(dst() / "sub" / "deeper" / "x"), "deep");
  struct stat st;
  ASSERT_EQ(::stat((dst() / "sub" / "run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // symlink_status looks at the entry itself, so a copied link would count as present even if it
  // did not resolve.
  for (const char* left_out : {"file-link", "pipe", "sub/dir-link"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(dst() / left_out))) << left_out;
  // Sorted first because skipped follows directory iteration order, which is unspecified; its
  // entries are paths relative to src, such as sub/dir-link.
  std::sort(skipped.begin(), skipped.end());
  EXPECT_EQ(skipped, (std::vector<std::string>{"file-link", "pipe", "sub/dir-link"}));
}

TEST_F(TreeCopy, FailureNamesThePath) {
  std::vector<std::string> skipped;
  // The clash makes the copy throw, and the file already in dst must keep its old content
  // afterward.
  put(dst() / "taken", "x");
  put(src() / "taken", "y");
  try {
    copy_tree(src(), dst(), skipped);
    FAIL() << "copy over an existing file succeeded";
  } catch (const Error& e) {
    EXPECT_NE(e.full_text().find("taken"), std::string::npos) << e.full_text();
  }
  EXPECT_EQ(slurp(dst() / "taken"), "x");
  EXPECT_THROW(copy_tree(tmp.path() / "absent", dst(), skipped), Error);
}

TEST_F(TreeCopy, SwapPutsTheNewTreeInPlaceAndRestoresTheOldOnFailure) {
  fs::path dest = tmp.path() / "installed";
  fs::path aside = tmp.path() / "old";
  put(src() / "v", "1");
  // Nothing installed yet.
  EXPECT_EQ(swap_into_place(src(), dest, aside).err, 0);
  EXPECT_EQ(slurp(dest / "v"), "1");
  // The new tree is moved, not copied, so src is gone afterward.
  EXPECT_FALSE(fs::exists(src()));

  // Replacing: the old tree is moved aside.
  fs::create_directory(src());
  put(src() / "v", "2");
  EXPECT_EQ(swap_into_place(src(), dest, aside).err, 0);
  EXPECT_EQ(slurp(dest / "v"), "2");
  EXPECT_EQ(slurp(aside / "v"), "1");
  fs::remove_all(aside);

  // The new tree is missing: the installed one is put back.
  SwapResult failed = swap_into_place(tmp.path() / "absent", dest, aside);
  // The installed tree is put back and no aside folder remains; moving_old false says the failure
  // did not come from moving the old tree.
  EXPECT_EQ(failed.err, ENOENT);
  EXPECT_FALSE(failed.moving_old);
  EXPECT_EQ(slurp(dest / "v"), "2");
  EXPECT_FALSE(fs::exists(aside));

  // The place aside is taken by a non-empty folder: the old tree stays.
  fs::create_directories(aside / "busy");
  fs::create_directory(src());
  SwapResult blocked = swap_into_place(src(), dest, aside);
  // The non-empty aside folder makes moving the old tree fail, as moving_old reports, so dest
  // keeps version 2; only a nonzero err is checked.
  EXPECT_NE(blocked.err, 0);
  EXPECT_TRUE(blocked.moving_old);
  EXPECT_EQ(slurp(dest / "v"), "2");
}

}  // namespace
}  // namespace kiv
