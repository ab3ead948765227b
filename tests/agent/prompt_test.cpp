#include "agent/prompt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/skills.h"
#include "support/test_support.h"

namespace kiv {
namespace {

using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

using test::golden;

TEST(SystemPrompt, FixedTextsAreExact) {
  TempDir project;
  std::string main = build_system_prompt(project.path(), {}, false);
  std::string sub = build_subagent_system_prompt(project.path(), {}, false);
  EXPECT_EQ(main, golden("agent/golden/system_prompt.txt"));
  EXPECT_EQ(sub, golden("agent/golden/subagent_system_prompt.txt"));
  EXPECT_TRUE(main.starts_with("你是砚码(Kiv),"));
  EXPECT_TRUE(main.ends_with("那不是砚码的配置。"));
  // Only the opening sentence differs.
  EXPECT_EQ(main.substr(main.find('\n')), sub.substr(sub.find('\n')));

  std::string weak = build_system_prompt(project.path(), {}, true);
  ASSERT_TRUE(weak.starts_with(main));
  std::string examples = weak.substr(main.size());
  EXPECT_EQ(examples, golden("agent/golden/weak_model_examples.txt"));
}

TEST(SystemPrompt, ExamplesThenMemoryThenSkills) {
  TempDir project;
  write_file(project / "KIV.md", "  facts\n");
  std::vector<SkillDoc> skills = {{"a", "d", "", {}, {}}};
  std::string bare = build_system_prompt(TempDir().path(), {}, true);
  std::string full = build_system_prompt(project.path(), skills, true);
  EXPECT_EQ(full, bare + "\n\n<project-memory src=\"KIV.md\">\nfacts\n</project-memory>" +
                      skills_prompt_block(skills));
  std::string sub = build_subagent_system_prompt(project.path(), skills, true);
  EXPECT_TRUE(sub.ends_with(full.substr(full.find('\n'))));
}

TEST(ProjectMemory, FallbackOrder) {
  struct File {
    const char* name;
    const char* content;  // nullptr: make a directory
  };
  struct Row {
    const char* label;
    std::vector<File> files;
    std::string want;
  } rows[] = {
      {"none", {}, ""},
      {"claude before agents",
       {{"CLAUDE.md", "\n claude \n"}, {"AGENTS.md", "agents"}},
       "\n\n<project-memory src=\"CLAUDE.md\">\nclaude\n</project-memory>"},
      {"blank KIV.md still wins",
       {{"KIV.md", " \n\t\n"}, {"CLAUDE.md", "claude"}},
       "\n\n<project-memory src=\"KIV.md\">\n\n</project-memory>"},
      {"KIV.md not UTF-8",
       {{"KIV.md", "\xff\xfe"}, {"CLAUDE.md", "claude"}},
       "\n\n<project-memory src=\"CLAUDE.md\">\nclaude\n</project-memory>"},
      {"KIV.md a directory",
       {{"KIV.md", nullptr}, {"AGENTS.md", "agents"}},
       "\n\n<project-memory src=\"AGENTS.md\">\nagents\n</project-memory>"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    TempDir project;
    for (const auto& f : r.files) {
      if (f.content)
        write_file(project / f.name, f.content);
      else
        fs::create_directories(project / f.name);
    }
    EXPECT_EQ(load_project_memory(project.path()), r.want);
  }
}

TEST(ProjectMemory, CutAtTwentyThousandCharacters) {
  std::string exact;
  for (int i = 0; i < 20000; ++i) exact += "字";
  TempDir project;
  write_file(project / "KIV.md", "\n  " + exact + "  \n");
  EXPECT_EQ(load_project_memory(project.path()),
            "\n\n<project-memory src=\"KIV.md\">\n" + exact + "\n</project-memory>");

  TempDir other;
  write_file(other / "AGENTS.md", exact + "é");
  EXPECT_EQ(load_project_memory(other.path()),
            "\n\n<project-memory src=\"AGENTS.md\">\n" + exact +
                "\n……(项目记忆过长已截断,建议精简 AGENTS.md)\n</project-memory>");
}

TEST(ProjectMemory, OnlyRegularFilesInsideTheProject) {
  TempDir outside;
  write_file(outside / "id_rsa", "SECRET KEY");
  TempDir project;
  fs::create_symlink(outside / "id_rsa", project / "KIV.md");  // leaves the project
  ASSERT_EQ(::mkfifo((project / "CLAUDE.md").c_str(), 0600), 0);  // would block a plain read
  write_file(project / "notes" / "agents.md", "agents");
  fs::create_symlink(project / "notes" / "agents.md", project / "AGENTS.md");  // stays inside
  EXPECT_EQ(load_project_memory(project.path()),
            "\n\n<project-memory src=\"AGENTS.md\">\nagents\n</project-memory>");
  EXPECT_EQ(build_system_prompt(project.path(), {}, false).find("SECRET"), std::string::npos);

  // A device behind a link and a file past the size cap are not read either.
  TempDir p2;
  fs::create_symlink("/dev/zero", p2 / "KIV.md");
  {
    int fd = ::open((p2 / "CLAUDE.md").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 9 << 20), 0);  // sparse, past the cap
    ::close(fd);
  }
  EXPECT_EQ(load_project_memory(p2.path()), "");

  // Nor anything in the git folder, where the remote's address may hold a
  // token.
  TempDir p3;
  write_file(p3 / ".git" / "config", "url = https://user:tok@example.invalid/r.git\n");
  fs::create_symlink(".git/config", p3 / "KIV.md");
  fs::create_directory_symlink(".git", p3 / "meta");
  fs::create_symlink("meta/config", p3 / "CLAUDE.md");
  EXPECT_EQ(load_project_memory(p3.path()), "");
}

}  // namespace
}  // namespace kiv
