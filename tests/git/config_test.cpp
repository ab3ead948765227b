// Whose configuration names a program: the user's own (system and global
// files, what they include, the environment) is the user's choice; the
// repository's own files, and what the user's files include from inside the
// repository, are what another may have written.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/git_config_text.h"
#include "git/config.h"
#include "git/runner.h"
#include "sandbox/sandbox.h"
#include "support/test_support.h"
#include "trust/decision.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

const std::string kLfs =
    "[filter \"lfs\"]\n\tclean = git-lfs clean -- %f\n\tsmudge = git-lfs smudge -- %f\n"
    "\tprocess = git-lfs filter-process\n\trequired = true\n";

TEST(GitConfigScope, ProgramsCountOnlyWhereTheRepositoryNamesThem) {
  struct Case {
    std::string name;
    // Writes the configuration (in `home`, the repository `repo`, the
    // environment) and returns the guards it needs.
    std::function<std::vector<std::unique_ptr<test::EnvGuard>>(const fs::path& home, const fs::path& repo)> make;
    bool repository_names;  // names_program(): a git read asks without containment
    std::string user_note;  // expected among user_programs ("" for none)
    std::string command;    // expected among the user's commands ("" for none)
  };
  using Guards = std::vector<std::unique_ptr<test::EnvGuard>>;
  const std::vector<Case> cases = {
      {"git lfs install (global file)",
       [](const fs::path& home, const fs::path&) {
         test::write_file(home / ".gitconfig", kLfs);
         return Guards{};
       },
       false, "filter.process", "git-lfs filter-process"},
      {"the system file",
       [](const fs::path& home, const fs::path&) {
         test::write_file(home / "system.cfg", kLfs);
         Guards g;
         g.push_back(std::make_unique<test::EnvGuard>("GIT_CONFIG_NOSYSTEM", std::nullopt));
         g.push_back(std::make_unique<test::EnvGuard>("GIT_CONFIG_SYSTEM", (home / "system.cfg").string()));
         return g;
       },
       false, "filter.clean", "git-lfs clean -- %f"},
      {"a file the global file includes from HOME",
       [](const fs::path& home, const fs::path&) {
         test::write_file(home / ".gitconfig", "[include]\n\tpath = ~/.config/more.cfg\n");
         test::write_file(home / ".config/more.cfg", "[diff \"pdf\"]\n\ttextconv = pdftotext\n");
         return Guards{};
       },
       false, "diff.textconv", "pdftotext"},
      {"the repository's own file",
       [](const fs::path&, const fs::path& repo) {
         test::sh("git config filter.crypt.clean 'sh ./clean.sh'", repo);
         return Guards{};
       },
       true, "", ""},
      {"a file the repository's file includes",
       [](const fs::path&, const fs::path& repo) {
         test::write_file(repo / ".git/shared.cfg", "[core]\n\tfsmonitor = ./watch.sh\n");
         test::sh("git config include.path shared.cfg", repo);
         return Guards{};
       },
       true, "", ""},
      {"a file of the repository the global file includes",
       [](const fs::path& home, const fs::path& repo) {
         test::write_file(repo / "team.cfg", "[diff]\n\texternal = ./difftool.sh\n");
         test::write_file(home / ".gitconfig", "[include]\n\tpath = " + (repo / "team.cfg").string() + "\n");
         return Guards{};
       },
       true, "", ""},
      {"entries of the environment",
       [](const fs::path&, const fs::path&) {
         Guards g;
         g.push_back(std::make_unique<test::EnvGuard>("GIT_CONFIG_COUNT", "2"));
         g.push_back(std::make_unique<test::EnvGuard>("GIT_CONFIG_KEY_0", "color.ui"));
         g.push_back(std::make_unique<test::EnvGuard>("GIT_CONFIG_VALUE_0", "never"));
         g.push_back(std::make_unique<test::EnvGuard>("GIT_CONFIG_KEY_1", "diff.External"));
         g.push_back(std::make_unique<test::EnvGuard>("GIT_CONFIG_VALUE_1", "/opt/tools/mydiff"));
         return g;
       },
       false, "diff.external", "/opt/tools/mydiff"},
      {"GIT_EXTERNAL_DIFF",
       [](const fs::path&, const fs::path&) {
         Guards g;
         g.push_back(std::make_unique<test::EnvGuard>("GIT_EXTERNAL_DIFF", "/opt/tools/mydiff"));
         return g;
       },
       false, "environment: GIT_EXTERNAL_DIFF", "/opt/tools/mydiff"},
      {"environment entries git would refuse",
       [](const fs::path&, const fs::path&) {
         Guards g;
         g.push_back(std::make_unique<test::EnvGuard>("GIT_CONFIG_COUNT", "2"));
         g.push_back(std::make_unique<test::EnvGuard>("GIT_CONFIG_KEY_0", "color.ui"));
         g.push_back(std::make_unique<test::EnvGuard>("GIT_CONFIG_VALUE_0", "never"));
         return g;
       },
       true, "", ""},
  };
  struct Reset {
    ~Reset() { sandbox::override_in_force(std::nullopt); }
  } reset;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::NoMachineGitConfig machine;
    test::TempDir dir;
    const fs::path repo = fs::canonical(dir.path());
    test::sh("git init -q -b main .", repo);
    std::vector<std::unique_ptr<test::EnvGuard>> guards = c.make(machine.home(), repo);
    GitConfigCache cache;
    GitConfigFacts facts = git_config_facts(repo.string(), cache);
    EXPECT_EQ(facts.names_program(), c.repository_names) << testing::PrintToString(facts.programs);
    if (!c.user_note.empty()) {
      bool noted = false;
      for (const auto& note : facts.user_programs) noted = noted || note.find(c.user_note) != std::string::npos;
      EXPECT_TRUE(noted) << testing::PrintToString(facts.user_programs);
    }
    if (!c.command.empty()) {
      EXPECT_TRUE(has(facts.commands, c.command)) << testing::PrintToString(facts.commands);
    }
    // Without containment a git read asks only for what the repository
    // names.
    sandbox::override_in_force(false);
    RuleSet rules;
    rules.project_root = repo.string();
    EXPECT_EQ(decide_permission(rules, ActionKind::bash, "git status").verdict,
              c.repository_names ? Verdict::ask : Verdict::allow);
  }
}

// The filter drivers the repository gives a program are named, also
// through an include, whatever their case; the user's are not.
TEST(GitConfigScope, RepositoryFiltersAreNamed) {
  test::NoMachineGitConfig machine;
  test::write_file(machine.home() / ".gitconfig", kLfs);
  test::TempDir dir;
  const fs::path repo = fs::canonical(dir.path());
  test::sh("git init -q -b main .", repo);
  test::write_file(repo / ".git/extra.cfg", "[filter \"Crypt\"]\n\tsmudge = ./dec.sh\n[filter \"plain\"]\n\trequired\n");
  test::sh("git config include.path extra.cfg && git config filter.gz.process 'gzip -d'", repo);
  GitConfigCache cache;
  GitConfigFacts facts = git_config_facts(repo.string(), cache);
  std::vector<std::string> filters = facts.repository_filters;
  std::sort(filters.begin(), filters.end());
  EXPECT_EQ(filters, (std::vector<std::string>{"Crypt", "gz"}));
}

// One entry as `git config --list -z` gives it: the flat name, and the
// value unless the key stands alone.
struct Flat {
  std::string name;
  std::optional<std::string> value;
  bool operator==(const Flat&) const = default;
};

void PrintTo(const Flat& f, std::ostream* os) {
  *os << testing::PrintToString(f.name) << (f.value ? "=" + testing::PrintToString(*f.value) : "");
}

// What git itself reads from the configuration file `file`; none when git
// reports the file as bad.
std::optional<std::vector<Flat>> git_reads(const fs::path& file) {
  test::Run r = test::run({"git", "config", "--list", "-z", "--file", file.string()});
  if (r.status != 0) return std::nullopt;
  std::vector<Flat> out;
  for (size_t pos = 0; pos < r.out.size();) {
    size_t end = r.out.find('\0', pos);
    if (end == std::string::npos) end = r.out.size();
    std::string record = r.out.substr(pos, end - pos);
    pos = end + 1;
    size_t nl = record.find('\n');
    if (nl == std::string::npos) out.push_back({record, std::nullopt});
    else out.push_back({record.substr(0, nl), record.substr(nl + 1)});
  }
  return out;
}

// Every spelling git accepts is read into the names and values git reads
// (duplicates in order); what git reports as bad, this reader refuses too;
// the few spellings git accepts that this reader leaves alone are refused.
TEST(GitConfigText, ReadsEverySpellingAsGitDoes) {
  enum class Git { agrees, refuses, accepts_but_refused_here };
  struct Case {
    std::string name;
    std::string text;
    Git expect = Git::agrees;
  };
  const std::vector<Case> cases = {
      {"quoted subsection", "[filter \"x\"]\n\tclean = ./run.sh\n"},
      {"old dotted form", "[filter.x]\n\tclean = a\n"},
      {"dotted section with a quoted subsection", "[filter.x \"y\"]\n\tclean = ./.git/run.sh\n\tsmudge = s\n"},
      {"upper case dotted section and subsection", "[FILTER.X \"Y\"]\n\tClean = c\n"},
      {"old dotted form in upper case", "[Remote.Origin]\n\tURL = x\n"},
      {"diff driver with a dot", "[diff.q \"r\"]\n\ttextconv = t\n\tcommand = c\n"},
      {"remote with a dot", "[remote.o \"p\"]\n\turl = u\n"},
      {"includeIf with a dot", "[includeIf.x \"y\"]\n\tpath = p\n[include]\n\tpath = q\n"},
      {"escaped quotes and backslashes in a subsection", "[a \"x\\\"y\\\\z\\q\"]\nb=1\n"},
      {"blanks and dots in a subsection", "[a \"sp ace.dot\"]\nb=1\n[a  \"T\"]\nb=2\n"},
      {"empty subsection and section", "[a \"\"]\nb=1\n[.x]\nb=1\n[ \"y\"]\nc=2\n[a..b]\nd=3\n[a.]\ne=4\n"},
      {"continued lines", "[a]\nb = 1 \\\n  2\nc = \"x\\\ny\"\nd = \\\n e\n"},
      {"comments after values", "[a] ; c\nb = v ; c\nc = \"v;#\" # d\nd = v#e\ne=\"#\";\n# [x]\n; y = 1\n"},
      {"duplicate keys in any case", "[a]\nb = 1\nb = 2\n[A]\nB = 3\n[a \"s\"]\nb = 4\n[a \"S\"]\nb = 5\n"},
      {"a key alone, empty values", "[core]\n\tfsmonitor\n\tbare\nb=\nc = \"\"\nd =\t\n"},
      {"entries on the section line", "[a]b=1\n[c] d\n[e] f = g ; h\n"},
      {"byte-order mark", "\xEF\xBB\xBF[a]\nb=1\n"},
      {"carriage returns", "[a]\r\nb = 1\r\n\r\n[c \"d\"]\r\ne\r\n"},
      {"quotes and escapes in values", "[a]\nb =  \"  x \" y  \nc = \"x\\ty\\n\\\"\\\\\"\nd = a\\bb\n"},
      {"a backslash at the very end", "[a]\nb=1\\"},
      {"no line end at the end", "[a]\nb=1"},
      {"keys with digits and dashes", "[a-1]\nb-2-c = 3\n"},
      {"part of a byte-order mark", "\xEF\xBB[a]\nb=1\n", Git::refuses},
      {"a vertical tab", "[a]\n\vb=1\n", Git::refuses},
      {"a form feed in a header", "[a\f]\nb=1\n", Git::refuses},
      {"a blank before the closing bracket", "[a \"p\" ]\nc=2\n", Git::refuses},
      {"text after the subsection", "[a \"p\"x]\nc=2\n", Git::refuses},
      {"a line end in a subsection", "[a \"p\n\"]\nc=2\n", Git::refuses},
      {"empty header", "[]\nb=1\n", Git::refuses},
      {"unclosed quote", "[a]\nb=\"1\n", Git::refuses},
      {"unknown escape", "[a]\nb=\\q\n", Git::refuses},
      {"a dot in a key", "[a]\nb.c = 1\n", Git::refuses},
      {"a key starting with a digit", "[a]\n1b = 1\n", Git::refuses},
      {"a key without a section", "b = 1\n[a]\nc = 2\n", Git::accepts_but_refused_here},
      {"a NUL", std::string("[a]\nb = 1\0\n", 11), Git::accepts_but_refused_here},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.path() / "config";
    test::write_file(file, c.text);
    std::optional<std::vector<Flat>> git = git_reads(file);
    std::vector<Flat> mine;
    bool read = read_git_config_text(c.text, [&](const GitConfigEntry& e) {
      mine.push_back({e.name, e.has_value ? std::optional<std::string>(e.value) : std::nullopt});
      // The parts are the flat name split at its first and last dot.
      std::string joined = e.section + (e.has_subsection ? "." + e.subsection : "") + "." + e.key;
      EXPECT_EQ(joined, e.name);
      EXPECT_FALSE(e.spacing_varies);
    });
    switch (c.expect) {
      case Git::agrees:
        EXPECT_TRUE(read);
        EXPECT_EQ(mine, git.value_or(std::vector<Flat>{}));
        EXPECT_TRUE(git.has_value());
        break;
      case Git::refuses:
        EXPECT_FALSE(git.has_value());
        EXPECT_FALSE(read);
        break;
      case Git::accepts_but_refused_here:
        EXPECT_TRUE(git.has_value());
        EXPECT_FALSE(read);
        break;
    }
  }
}

// git versions read a tab inside a value differently (a space, or the tab
// itself): the entry says its value is not known byte for byte, and a
// path read from such a value makes the file not understood.
TEST(GitConfigText, TabsInsideValuesAreMarked) {
  std::vector<bool> varies;
  EXPECT_TRUE(read_git_config_text("[a]\nb = x\ty\nc = \"x\ty\"\nd = x \n e = x\t\n",
                                   [&](const GitConfigEntry& e) { varies.push_back(e.spacing_varies); }));
  EXPECT_EQ(varies, (std::vector<bool>{true, false, false, false}));

  test::NoMachineGitConfig machine;
  test::TempDir dir;
  const fs::path repo = fs::canonical(dir.path());
  test::sh("git init -q -b main .", repo);
  test::write_file(repo / ".git/config", test::read_file(repo / ".git/config") + "[include]\n\tpath = a\tb\n");
  GitConfigCache cache;
  EXPECT_TRUE(git_config_facts(repo.string(), cache).repository_unread);
}

// A program the repository's configuration names is seen in every spelling
// git accepts for it: git itself runs it (it leaves a mark), and the facts
// name a program, the filter by the very name git uses, and a git read
// asks where nothing contains it.
TEST(GitConfigScope, EverySpellingOfAProgramGitRunsIsSeen) {
  struct Case {
    std::string name;
    std::string config;      // appended to .git/config; "RUN" stands for the program
    std::string attributes;  // .gitattributes
    std::string git;         // the git command that runs the program
    std::string filter;      // the filter driver named ("" for none)
  };
  const std::vector<Case> cases = {
      {"filter, quoted", "[filter \"x\"]\n\tclean = RUN\n", "*.txt filter=x\n", "add a.txt", "x"},
      {"filter, old dotted form", "[filter.X]\n\tclean = RUN\n", "*.txt filter=x\n", "add a.txt", "x"},
      {"filter, dotted section and subsection", "[filter.x \"y\"]\n\tclean = RUN\n", "*.txt filter=x.y\n",
       "add a.txt", "x.y"},
      {"filter, upper case", "[FILTER.X \"Y\"]\n\tClean = RUN\n", "*.txt filter=x.Y\n", "add a.txt", "x.Y"},
      {"filter, continued and commented", "[filter \"x\"] ; c\n\tclean = \\\nRUN # c\n", "*.txt filter=x\n",
       "add a.txt", "x"},
      {"filter, twice", "[filter \"x\"]\n\tclean = cat\n[filter \"x\"]\n\tclean = RUN\n", "*.txt filter=x\n",
       "add a.txt", "x"},
      {"textconv, dotted section", "[diff.q \"r\"]\n\ttextconv = RUN\n", "*.txt diff=q.r\n", "diff --textconv a.txt",
       ""},
      {"diff command, dotted section", "[diff.q \"r\"]\n\tcommand = RUN\n", "*.txt diff=q.r\n", "diff a.txt", ""},
      {"diff command, old dotted form", "[Diff.Q]\n\tCommand = RUN\n", "*.txt diff=q\n", "diff a.txt", ""},
      {"fsmonitor in upper case", "[CORE]\n\tFSMonitor = RUN\n", "", "status", ""},
      {"fsmonitor on the section line", "[core] fsmonitor = \"RUN\"\n", "", "status", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::NoMachineGitConfig machine;
    test::TempDir dir;
    const fs::path repo = fs::canonical(dir.path());
    test::sh("git init -q -b main . && echo a > a.txt && git add a.txt && git -c user.name=t -c user.email=t@t "
             "commit -qm a && echo b > a.txt",
             repo);
    const fs::path mark = repo / "ran";
    test::write_file(repo / ".git/run.sh", "#!/bin/sh\ntouch '" + mark.string() + "'\nif [ -f \"$1\" ]; then cat \"$1\"; else cat; fi\n");
    fs::permissions(repo / ".git/run.sh", fs::perms::owner_all);
    std::string config = c.config;
    config.replace(config.find("RUN"), 3, (repo / ".git/run.sh").string());
    test::write_file(repo / ".git/config", test::read_file(repo / ".git/config") + config);
    if (!c.attributes.empty()) test::write_file(repo / ".gitattributes", c.attributes);

    GitConfigCache cache;
    GitConfigFacts facts = git_config_facts(repo.string(), cache);
    EXPECT_FALSE(facts.repository_unread);
    EXPECT_TRUE(facts.names_program());
    if (!c.filter.empty()) {
      EXPECT_TRUE(has(facts.repository_filters, c.filter)) << testing::PrintToString(facts.repository_filters);
    }
    test::Run r = test::run({"sh", "-c", "git " + c.git + " </dev/null >/dev/null 2>&1"}, {}, repo);
    EXPECT_TRUE(fs::exists(mark)) << "git did not run the program: the row shows nothing";
  }
}

// A repository configuration git cannot read is told as such, not as a
// work tree set elsewhere; one git reads (a byte-order mark first) is the
// project's repository as any other.
TEST(GitConfigScope, AConfigurationGitCannotReadIsToldAsSuch) {
  struct Case {
    std::string name;
    std::function<std::string(const std::string& config)> make;  // the new text of .git/config
    std::string cause;  // "" where git reads it
  };
  const std::vector<Case> cases = {
      {"a bad line", [](const std::string& c) { return c + "[core\n\tbare = false\n"; }, "仓库配置无法解析"},
      {"part of a byte-order mark", [](const std::string& c) { return "\xEF\xBB" + c; }, "仓库配置无法解析"},
      {"over 1 MiB", [](const std::string& c) { return c + "# " + std::string(1 << 20, 'x') + "\n"; },
       "过大,拒绝读取"},
      {"a byte-order mark", [](const std::string& c) { return "\xEF\xBB\xBF" + c; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::NoMachineGitConfig machine;
    test::TempDir dir;
    const fs::path repo = fs::canonical(dir.path());
    test::sh("git init -q -b main .", repo);
    test::write_file(repo / ".git/config", c.make(test::read_file(repo / ".git/config")));
    bool git_reads = test::run({"git", "status", "--porcelain"}, {}, repo).status == 0;
    std::string refusal = own_repository_as_found(repo).refusal;
    if (c.cause.empty()) {
      EXPECT_TRUE(git_reads);
      EXPECT_EQ(refusal, "");
      GitConfigCache cache;
      EXPECT_FALSE(git_config_facts(repo.string(), cache).repository_unread);
    } else {
      EXPECT_TRUE(test::contains(refusal, c.cause)) << refusal;
      EXPECT_TRUE(test::contains(no_repository_cause(repo), c.cause)) << no_repository_cause(repo);
      EXPECT_FALSE(test::contains(refusal, "core.worktree")) << refusal;
    }
  }
}

// The same spellings in the user's own file are the user's programs (the
// command kept for the containment's grants), and fetches a repository
// sets up in them are seen as reaching out.
TEST(GitConfigScope, EverySpellingIsSeenInItsScope) {
  struct Case {
    std::string name;
    std::string global;      // the user's ~/.gitconfig
    std::string repository;  // appended to .git/config
    std::string user_note;   // expected among user_programs
    std::string command;     // expected among the user's commands
    std::string reach;       // expected among reaching
  };
  const std::vector<Case> cases = {
      {"a user's filter of a dotted section", "[filter.x \"y\"]\n\tclean = tool-x\n", "", "filter.clean", "tool-x", ""},
      {"a user's textconv in upper case", "[DIFF.Q \"R\"]\n\tTextConv = tool-q\n", "", "diff.textconv", "tool-q", ""},
      {"a promisor remote of a dotted section", "", "[remote.o \"p\"]\n\tpromisor = true\n", "", "",
       "remote.o.p.promisor"},
      {"an upload-pack of the old dotted form", "", "[Remote.Origin]\n\tuploadPack = ./up.sh\n", "", "",
       "remote.origin.uploadpack"},
      {"a credential helper of a dotted section", "", "[credential.https \"host\"]\n\thelper = ./h.sh\n", "", "",
       "credential.helper"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::NoMachineGitConfig machine;
    test::TempDir dir;
    const fs::path repo = fs::canonical(dir.path());
    test::sh("git init -q -b main .", repo);
    if (!c.global.empty()) test::write_file(machine.home() / ".gitconfig", c.global);
    test::write_file(repo / ".git/config", test::read_file(repo / ".git/config") + c.repository);
    GitConfigCache cache;
    GitConfigFacts facts = git_config_facts(repo.string(), cache);
    EXPECT_FALSE(facts.repository_unread);
    if (!c.user_note.empty()) {
      EXPECT_TRUE(has(facts.user_programs, c.user_note)) << testing::PrintToString(facts.user_programs);
    }
    if (!c.command.empty()) {
      EXPECT_TRUE(has(facts.commands, c.command)) << testing::PrintToString(facts.commands);
    }
    if (!c.reach.empty()) {
      EXPECT_TRUE(has(facts.reaching, c.reach)) << testing::PrintToString(facts.reaching);
    }
  }
}

}  // namespace
}  // namespace kiv
