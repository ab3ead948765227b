// How the one walker reads a program's words by its grammar, and the
// verdicts that rest on that reading: an option's value given apart or
// attached, clusters of short options, "--" ending the options, and the
// options that name a program, a file read or a file written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "policy_table_test_support.h"
#include "trust/decision.h"
#include "trust/program_grammar.h"
#include "trust/sh/bash_split.h"

namespace kiv {
namespace {

using sh::ShellWord;
using M = PermissionMode;
using V = Verdict;
using R = OptionRole;

std::vector<ShellWord> words_of(const std::string& line) {
  auto segs = sh::split_bash_command(line, 1);
  EXPECT_TRUE(segs && segs->size() == 1) << line;
  return segs && !segs->empty() ? segs->front().words : std::vector<ShellWord>{};
}

// The walk written out: "-o=VALUE" for an option (its letter or long name)
// with a value, "-o" without, "op:WORD" for an operand, "--:WORD" for an
// operand after "--", "?" for a word only known at run time.
std::string reading(const ProgramGrammar& g, const std::string& line, size_t from = 1) {
  std::vector<ShellWord> words = words_of(line);
  std::string out;
  for (const auto& r : walk_words(g, words, from)) {
    if (!out.empty()) out += ' ';
    switch (r.kind) {
      case ReadWord::Kind::unknown: out += "?"; break;
      case ReadWord::Kind::operand: out += (r.after_dashes ? "--:" : "op:") + r.word->text; break;
      case ReadWord::Kind::option:
        out += r.letter ? "-" + std::string(1, r.letter) : "--" + std::string(r.name);
        if (r.value) out += "=" + (r.value->known ? r.value->text : std::string("?"));
        break;
    }
  }
  return out;
}

struct Walk {
  std::string line;
  std::string read;
};

void check_walks(const ProgramGrammar& g, const std::vector<Walk>& rows) {
  for (const auto& row : rows) EXPECT_EQ(reading(g, row.line), row.read) << row.line;
}

TEST(GrammarWalker, ValuesGivenApartAttachedOrInClusters) {
  const ProgramGrammar g{{{"o", "output", R::writes}, {"t", "tab-size", R::value}, {"vq", "verbose", R::flag}}};
  check_walks(g, {
                     {"p -o out a", "-o=out op:a"},
                     {"p -oout a", "-o=out op:a"},
                     {"p -vqo out", "-v -q -o=out"},
                     {"p -vot a", "-v -o=t op:a"},
                     {"p --output out a", "--output=out op:a"},
                     {"p --output=out a", "--output=out op:a"},
                     {"p --out=x a", "--output=x op:a"},  // a unique abbreviation
                     {"p --verbose a", "--verbose op:a"},
                     {"p a -o out", "op:a -o=out"},  // options after operands
                     {"p -o", "-o="},                // a missing value
                     {"p -o \"$X\" a", "-o=? op:a"},
                     {"p \"$X\" -t 4", "? -t=4"},
                     {"p -x --new a", "-x --new op:a"},  // not in the grammar: flags
                 });
}

TEST(GrammarWalker, DashesEndOptionsWhereTheProgramSaysSo) {
  const ProgramGrammar g{{{"o", "output", R::writes}}};
  check_walks(g, {
                     {"p -- -o x", "--:-o --:x"},
                     {"p a -- -v", "op:a --:-v"},
                     {"p -o -- x", "-o=-- op:x"},  // "--" as a value
                 });
  ProgramGrammar ordered = g;
  ordered.options_after_operands = false;
  check_walks(ordered, {
                           {"p a -o x", "op:a --:-o --:x"},
                           {"p -o x a -v", "-o=x op:a --:-v"},
                       });
  ProgramGrammar own = g;
  own.dashes_end_options = false;
  check_walks(own, {{"p -- -o x", "-- -o=x"}});
}

TEST(GrammarWalker, OptionalValuesOnlyAttachedAndOneDashLongNames) {
  const ProgramGrammar optional{{{"i", "replace", R::value, true}, {"n", "", R::value}}};
  check_walks(optional, {
                            {"p -i echo {}", "-i op:echo op:{}"},
                            {"p -iXX echo XX", "-i=XX op:echo op:XX"},
                            {"p --replace echo", "--replace op:echo"},
                            {"p --replace=@ echo", "--replace=@ op:echo"},
                        });
  const ProgramGrammar& go = *grammar_of("go");
  check_walks(go, {
                      {"go -o bin .", "--o=bin op:."},
                      {"go --toolexec=x ./...", "--toolexec=x op:./..."},
                      {"go -count 1 -v", "--count=1 --v"},
                  });
}

// What a value is to the program: a program or code it runs, a file it
// reads or writes, a folder later paths are taken from.
TEST(GrammarWalker, RolesSayWhatAValueIsToTheProgram) {
  struct Row {
    const char* grammar;
    std::string line;
    R role;
    std::vector<std::string> values;
  };
  for (const Row& row : std::vector<Row>{
           {"python", "python3 -Wignore -c 'print(1)' -m x", R::runs, {"print(1)"}},
           {"python", "python3 -X dev -m pytest -q", R::reads, {"pytest"}},
           {"git", "git -C a -C b -c x=y status", R::folder, {"a", "b"}},
           {"git", "git -C a status -C b", R::folder, {"a"}},
           {"vim", "vim -w keys.log -Wout.log -c q f", R::writes, {"keys.log", "out.log"}},
           {"vim", "vim -- -w keys.log", R::writes, {}},
           {"man", "man -Hfirefox -P less ls", R::runs, {"firefox", "less"}},
           {"git grep", "git grep -f pats.txt --file=more.txt", R::reads, {"pats.txt", "more.txt"}},
       }) {
    std::vector<ShellWord> words = words_of(row.line);
    std::vector<std::string> got;
    for (const auto& v : option_values(walk_words(*grammar_of(row.grammar), words, 1), row.role)) got.push_back(v.text);
    EXPECT_EQ(got, row.values) << row.line;
  }
}

TEST(GrammarWalker, GitsOwnOptionsAndTheirValuesComeBeforeItsSubcommand) {
  struct Row {
    std::string line;
    std::string sub;  // "" for none
  };
  for (const Row& row : std::vector<Row>{
           {"git status", "status"},
           {"git -C sub push", "push"},
           {"git -c user.name=x commit -m y", "commit"},
           {"git --git-dir .git --work-tree . log", "log"},
           {"git --git-dir=.git log", "log"},
           {"git -P --no-pager diff", "diff"},
           {"git --exec-path=/x push", "push"},
           {"git --exec-path", ""},
           {"git -C", ""},
           {"/usr/bin/git -C a -C b rm x", "rm"},
       }) {
    std::vector<ShellWord> words = words_of(row.line);
    size_t at = git_subcommand_index(words);
    EXPECT_EQ(at < words.size() ? words[at].text : "", row.sub) << row.line;
  }
}

class GrammarVerdicts : public test::PolicyProject {
 protected:
  struct Line {
    std::string line;
    M mode;
    V verdict;
    std::vector<std::string> allow = {};
    std::vector<std::string> deny = {};
  };

  void check(const std::vector<Line>& rows) const {
    for (const auto& row : rows) {
      auto d = decision(ActionKind::bash, row.line, row.allow, row.deny, row.mode);
      EXPECT_EQ(d.verdict, row.verdict) << row.line << " (mode " << static_cast<int>(row.mode) << ")\n" << d.reason;
    }
  }
};

// A value of git's own options is no subcommand: what follows it is read
// as the act it is, by every check.
TEST_F(GrammarVerdicts, GitsOwnOptionValuesAreSkippedByEveryCheck) {
  check({
      // git's options that take a value may run other code: asked.
      {"git -C . send-pack origin main", M::default_, V::ask, {"Bash(git:*)"}, {"Bash(git push:*)"}},
      {"git --no-pager send-pack origin main", M::default_, V::ask, {"Bash(git:*)"}},
      {"git --no-pager status", M::default_, V::allow, {}, {"Bash(git push:*)"}},
      {"git -c core.pager=cat config core.sshCommand 'touch M'", M::default_, V::ask, {"Bash(git config:*)"}},
      {"git -C . config user.name me", M::default_, V::ask, {"Bash(git config:*)"}},
  });
}

// Yolo's acts read each subcommand and interpreter by its grammar: a value
// given apart is no operand and no option, a cluster holds every letter,
// a long option may be shortened, and "--" ends the options.
TEST_F(GrammarVerdicts, YoloActsReadOptionsByTheProgramsGrammar) {
  test::write_file(root_ + "/tools/gen.py", "print(1)\n");
  check({
      {"git restore -s HEAD~1 --staged src/main.rs", M::yolo, V::allow},
      {"git restore --source=HEAD --sta src/main.rs", M::yolo, V::allow},
      {"git restore -s HEAD~1 src/main.rs", M::yolo, V::ask},
      {"git restore --staged -W src/main.rs", M::yolo, V::ask},
      {"git switch -c topic", M::yolo, V::allow},
      {"git switch -fc topic", M::yolo, V::ask},
      {"git switch --disc main", M::yolo, V::ask},
      {"git checkout --orphan=topic", M::yolo, V::allow},
      {"git checkout -b topic -- src", M::yolo, V::ask},
      {"git checkout main -- src/main.rs", M::yolo, V::ask},
      {"git rm -r --cached -- src", M::yolo, V::allow},
      {"git rm -r -- --cached", M::yolo, V::ask},
      {"git branch -vD topic", M::yolo, V::ask},
      {"git branch --del --force topic", M::yolo, V::ask},
      {"git branch -u origin/main", M::yolo, V::allow},
      {"git gc --prune", M::yolo, V::ask},
      {"git gc --aggressive", M::yolo, V::allow},
      {"git tag -m 'drop -d' v1", M::yolo, V::allow},
      {"git tag -d v1", M::yolo, V::ask},
      {"python3 -W ignore tools/gen.py", M::yolo, V::allow},
      {"python3 -Wignore -c 'print(1)'", M::yolo, V::ask},
      {"python3 -X dev -m unittest", M::yolo, V::allow},
      {"python3 -- tools/gen.py", M::yolo, V::allow},
      {"python3 - < tools/gen.py", M::yolo, V::ask},
      {"python3 -V", M::yolo, V::allow},
      {"python3 tools/gen.py -c 'x'", M::yolo, V::allow},
      {"perl -I lib -e 1", M::yolo, V::ask},
      {"perl -Ilib tools/gen.pl", M::yolo, V::allow},
      {"perl -i.bak -pe 1 src/main.rs", M::yolo, V::ask},
      {"ruby -I lib tools/gen.rb", M::yolo, V::allow},
      {"ruby -Ke -e 1", M::yolo, V::ask},
      {"node --require ./hook.js app.js", M::yolo, V::allow},
      {"node --require=./hook.js -p 1", M::yolo, V::ask},
      {"node --ev=1", M::yolo, V::ask},
      {"php -f tools/gen.php", M::yolo, V::allow},
      {"php -d x=1 -r 'echo 1;'", M::yolo, V::ask},
      {"Rscript --vanilla -e 'q()'", M::yolo, V::ask},
      {"Rscript tools/gen.R", M::yolo, V::allow},
      {"rsync -avz src/ build/", M::yolo, V::allow},
      {"rsync -ave ssh src/ build/", M::yolo, V::ask},
      {"rsync --rsync-path='sudo rsync' src/ build/", M::yolo, V::ask},
      {"rsync --exclude -e src/ build/", M::yolo, V::allow},
  });
}

// Under a rule for the program, an option that runs a program or names a
// script must be spelled out by the rule, in each form the program reads it.
TEST_F(GrammarVerdicts, RulesSpellOutOptionsThatRunInEveryForm) {
  const V A = V::allow, Q = V::ask;
  const std::vector<std::string> go = {"Bash(go test:*)"}, vim = {"Bash(vim:*)"}, man = {"Bash(man:*)"},
                                   cmake = {"Bash(cmake:*)"}, zip = {"Bash(zip:*)"}, sqlite = {"Bash(sqlite3:*)"},
                                   jq = {"Bash(jq:*)"}, pytest = {"Bash(python3 -m pytest:*)"},
                                   sed = {"Bash(sed:*)"}, awk = {"Bash(awk:*)"};
  struct Row {
    std::string line;
    V verdict;
    std::vector<std::string> allow;
  };
  for (const Row& row : std::vector<Row>{
           {"go test -exec 'touch M' ./...", Q, go},
           {"go test --toolexec=x ./...", Q, go},
           {"go test -o=bin ./...", Q, go},
           {"go test -count 1 -run TestX ./...", A, go},
           {"go test -run -exec ./...", A, go},  // a value, not an option
           {"go test ./... -args -exec x", A, go},
           {"go test -ldflags '-extld=x' ./...", Q, go},
           {"vim -c 'q' src/main.rs", Q, vim},
           {"vim -cq src/main.rs", Q, vim},
           {"vim --cmd q src/main.rs", Q, vim},
           {"vim -T xterm src/main.rs", A, vim},
           {"vim -- +'!touch M'", A, vim},
           {"vim -RS x.vim src/main.rs", Q, vim},
           {"man -Pcat ls", Q, man},
           {"man -k -P cat ls", Q, man},
           {"man --pag=cat ls", Q, man},
           {"man -M /usr/share/man ls", A, man},
           {"man -s 1 -- -P", A, man},
           {"cmake -C init.cmake -S . -B build", Q, cmake},
           {"cmake -Cinit.cmake -S .", Q, cmake},
           {"cmake -DCMAKE_C_COMPILER=cc -S . -B build", A, cmake},
           {"cmake -G Ninja -S . -B build", A, cmake},
           {"zip -TTtouch a.zip src/main.rs", Q, zip},
           {"zip --unzip-command=x -T a.zip src/main.rs", Q, zip},
           {"zip --unzip x -T a.zip src/main.rs", Q, zip},
           {"zip -n .png a.zip src/main.rs", A, zip},
           {"sqlite3 -cmd '.shell touch M' db.sqlite", Q, sqlite},
           {"sqlite3 --init x.sql db.sqlite 'select 1'", Q, sqlite},
           {"sqlite3 -separator -cmd db.sqlite 'select 1'", A, sqlite},
           {"sqlite3 -Ax db.sqlite", Q, sqlite},
           {"sqlite3 db.sqlite 'select 1'", A, sqlite},
           {"jq --run-tests t.txt", Q, jq},
           {"jq -- --run-tests src/main.rs", A, jq},
           {"python3 -X dev -m pytest --basetemp=/tmp/x", Q, pytest},
           {"python3 -m pytest -k -p", A, pytest},
           {"python3 -m pytest -q", A, pytest},
           {"sed --expression='1e touch M' src/main.rs", Q, sed},
           {"sed -ne '1e touch M' src/main.rs", Q, sed},
           {"sed -f x.sed src/main.rs", Q, sed},
           {"sed --fi=x.sed src/main.rs", Q, sed},
           {"sed -l 5 p src/main.rs", A, sed},
           {"sed -n -- p src/main.rs", A, sed},
           {"awk -v x=1 '{print}' src/main.rs", A, awk},
           {"awk -F: -e 'BEGIN{system(\"touch M\")}'", Q, awk},
           {"awk --so='BEGIN{system(\"touch M\")}'", Q, awk},
           {"awk -W exec x.awk", Q, awk},
           {"awk -Wexec x.awk", Q, awk},
           {"awk -W interactive '{print}' src/main.rs", A, awk},
       }) {
    auto d = decision(ActionKind::bash, row.line, row.allow, {}, M::default_);
    EXPECT_EQ(d.verdict, row.verdict) << row.line << "\n" << d.reason;
  }
}

// npm's runners and script writers read past the values of npm's options,
// and "--" before a subcommand ends npm's options: the command they run
// meets the deny rules like the runner itself.
TEST_F(GrammarVerdicts, NpmRunnersReadPastOptionValues) {
  const std::vector<std::string> npm = {"Bash(npm:*)"}, no_publish = {"Bash(npm publish:*)"};
  check({
      {"npm exec --package cowsay -- npm publish", M::default_, V::deny, npm, no_publish},
      {"npm exec -p cowsay npm publish", M::yolo, V::deny, {}, no_publish},
      {"npm exec --reg https://r.invalid npm publish", M::yolo, V::deny, {}, no_publish},
      {"npx -c 'npm publish'", M::yolo, V::deny, {}, no_publish},
      {"npx --call='npm publish'", M::yolo, V::deny, {}, no_publish},
      {"npm -- publish", M::default_, V::deny, npm, no_publish},
      {"npm --global publish", M::default_, V::deny, npm, no_publish},
      {"npm --glob publish", M::default_, V::deny, npm, no_publish},
      {"npm --prefix . exec -- npm publish", M::yolo, V::deny, {}, no_publish},
      {"npm set-script --workspace a x 'npm publish'", M::default_, V::deny, npm, no_publish},
      {"npm pkg --workspace a set scripts.x='npm publish'", M::default_, V::deny, npm, no_publish},
      {"npm pkg --workspace set set name=x", M::default_, V::allow, npm},
      {"npm exec --package cowsay -- cowsay hi", M::default_, V::ask, npm},
  });
}

// git grep's roots: the pattern given with -e, values of its options and
// the paths after "--".
TEST_F(GrammarVerdicts, GitGrepRootsReadByItsGrammar) {
  test::write_file(root_ + "/docs/a.md", "x\n");
  const std::vector<std::string> grep = {"Bash(git grep:*)"}, read_env = {"Read(.env)"};
  check({
      {"git grep -n foo -- src", M::default_, V::allow, grep, read_env},
      {"git grep -e foo src", M::default_, V::allow, grep, read_env},
      {"git grep -efoo src", M::default_, V::allow, grep, read_env},
      {"git grep --max-depth 2 foo src", M::default_, V::allow, grep, read_env},
      {"git grep -C 2 foo src", M::default_, V::allow, grep, read_env},
      {"git grep -e foo .env", M::default_, V::deny, grep, read_env},
      {"git grep -A 1 foo -- .env", M::default_, V::deny, grep, read_env},
  });
}

// A wrapper's own options, read by its grammar, end at its first operand;
// the command it runs is judged as itself. An option the grammar does not
// know, or one that runs what the line does not show, is asked.
TEST_F(GrammarVerdicts, WrappersReadTheirOwnOptionsByTheirGrammar) {
  check({
      {"nice -n 5 ls src", M::yolo, V::allow},
      {"nice -5 ls src", M::yolo, V::allow},
      {"nice --adjustment=5 ls src", M::yolo, V::allow},
      {"timeout -s KILL 5 ls src", M::yolo, V::allow},
      {"timeout --signal=KILL -k 1 5 ls src", M::yolo, V::allow},
      {"timeout -- 5 ls src", M::yolo, V::allow},
      {"stdbuf -oL ls src", M::yolo, V::allow},
      {"stdbuf -o L -e 0 ls src", M::yolo, V::allow},
      {"env -u HOME ls src", M::yolo, V::allow},
      {"env -i -- A=1 ls src", M::yolo, V::allow},
      {"nice -n 5 rm -rf src", M::yolo, V::ask},
      {"timeout -k 1 5 rm -rf src", M::yolo, V::ask},
      {"stdbuf -oL rm -rf src", M::yolo, V::ask},
      {"env -S 'ls src'", M::yolo, V::ask},
      {"env --split-string='ls src'", M::yolo, V::ask},
      {"env --frobnicate ls src", M::yolo, V::ask},
      {"time -o ../x ls src", M::yolo, V::ask},
      {"ls | xargs -I{} rm {}", M::yolo, V::ask},
      {"ls | xargs -i rm {}", M::yolo, V::ask},
      {"ls | xargs --eof rm -f", M::yolo, V::ask},
      {"ls | xargs -n 1 wc -l", M::yolo, V::allow},
      {"ls | xargs -0 -P4 -n1 wc -l", M::yolo, V::allow},
  });
}

// The options through which git and rg run a program of the line's
// choosing, read by the subcommand's grammar.
TEST_F(GrammarVerdicts, OptionsThatRunAProgramAreFoundByTheGrammar) {
  check({
      {"git rebase -x 'touch M' main", M::yolo, V::ask},
      {"git rebase --exe='touch M' main", M::yolo, V::ask},
      {"git rebase -sX ours main", M::yolo, V::allow},
      {"git submodule --quiet foreach 'touch M'", M::yolo, V::ask},
      {"git submodule status", M::yolo, V::allow},
      {"git fetch --upload-pack='touch M' origin", M::yolo, V::ask},
      {"git push --rec='touch M' origin main", M::yolo, V::ask},
      {"git fetch --prune origin", M::yolo, V::allow},
      {"git difftool -t vimdiff", M::yolo, V::ask},
      {"rg --pre 'touch M' foo src", M::default_, V::ask},
      {"rg --pre='touch M' foo src", M::default_, V::ask},
      {"rg -e --pre foo src", M::default_, V::allow},
      {"rg -n foo -- --pre x", M::default_, V::allow},
  });
}

}  // namespace
}  // namespace kiv
