#include "agent/task_steps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/checkpoints.h"
#include "support/test_support.h"

namespace {

using kiv::truncate_to_width;
namespace fs = std::filesystem;

TEST(TruncateToWidth, KeepsFortyColumns) {
  struct Case {
    std::string in, want;
  };
  const std::string a40(40, 'a');
  std::string cjk21, cjk20;
  for (int i = 0; i < 21; ++i) cjk21 += "汉";
  for (int i = 0; i < 20; ++i) cjk20 += "汉";
  const std::vector<Case> cases = {
      {a40, a40},
      {a40 + "b", a40},
      {cjk21, cjk20},
      {std::string(39, 'a') + "汉", std::string(39, 'a')},
      {a40 + "\u0301", a40 + "\u0301"},     // a zero-width mark after column 40 stays
      {"a\tb\x1b" + a40, "a\tb\x1b" + std::string(38, 'a')},  // control characters count 0
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(truncate_to_width(c.in), c.want) << c.in;
}

// Tasks one after another in one session get ids that follow each other:
// each task's checkpoint is made in a child that hands its counter back,
// and neither its temporary names nor a diff's snapshot in between take
// a number.
TEST(TaskCheckpoints, ConsecutiveTasksInOneSessionGetConsecutiveIds) {
  kiv::test::TempDir dir;
  kiv::test::EnvGuard home("HOME", dir.path().string()), nosys("GIT_CONFIG_NOSYSTEM", "1"),
      tmp("TMPDIR", dir.path().string());
  const fs::path repo = dir.path() / "repo";
  kiv::test::sh("git init -q -b main " + repo.string());
  kiv::test::write_file(repo / "a.txt", "a\n");
  std::vector<unsigned long> counters;
  for (int task = 0; task < 3; ++task) {
    kiv::test::write_file(repo / "a.txt", "task " + std::to_string(task) + "\n");
    kiv::BackgroundCheckpoint checkpoint;
    checkpoint.start(repo, "task");
    const kiv::TaskCheckpoint& made = checkpoint.result();
    ASSERT_TRUE(made.id) << made.no_checkpoint.value_or("");
    counters.push_back(std::stoul(made.id->substr(made.id->find('-') + 1)));
    ASSERT_TRUE(kiv::working_tree_snapshot(repo));  // a /diff between tasks
  }
  EXPECT_EQ(counters, (std::vector<unsigned long>{counters[0], counters[0] + 1, counters[0] + 2}));
}

}  // namespace
