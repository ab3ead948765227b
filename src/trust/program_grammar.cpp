/*
 * Reads a program's command-line words by a per-program grammar and answers questions about what
 * was read. `walk_words` sorts each word into an option, an operand or a word only known at run
 * time. It attaches a value to every listed option whose role takes one, from the same word or the
 * next. The query helpers below only scan the `ReadWord` list it returns. Each `ReadWord` points
 * into the caller's `words` (`word`, and `name` for a name taken from an unlisted or abbreviated
 * word) or into the static table `grammars()`, so `words` must outlive the result.
 */
#include "trust/program_grammar.h"

#include <algorithm>

namespace kiv {

using sh::ShellWord;

namespace {

// Every role but flag takes a value, including folder.
bool takes_value(OptionRole r) { return r != OptionRole::flag; }

// How much an option may do, for an abbreviation naming several.
int rank(OptionRole r) {
  // Ranks roles for an ambiguous abbreviation: a prefix naming both a value row and a runs row is
  // read as runs (1 < 5).
  switch (r) {
    case OptionRole::flag: return 0;
    case OptionRole::value: return 1;
    case OptionRole::reads: return 2;
    case OptionRole::folder: return 3;
    case OptionRole::writes: return 4;
    case OptionRole::runs: return 5;
  }
  // Reached only for a value outside the enumerators, which is ranked as the strongest.
  return 5;
}

// The row of the long option `name` (without "--"): an exact name, else
// with abbreviations a unique prefix of one. `full` gets the full name.
const OptionRow* long_row(const ProgramGrammar& g, std::string_view name, std::string_view& full) {
  // First pass: an exact name returns at once, even after earlier prefix matches. A prefix match
  // keeps the last row seen, and it turns ambiguous only when two different names match. The same
  // name listed in two rows does not count as ambiguous.
  const OptionRow* found = nullptr;
  std::string_view found_name;
  bool ambiguous = false;
  for (const auto& row : g.rows) {
    std::string_view list = row.longs;
    while (!list.empty()) {
      size_t end = list.find(' ');
      std::string_view n = list.substr(0, end);
      // `find` giving npos means the last name, and `substr(0, npos)` already took the whole rest.
      list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
      // Skips the empty pieces that doubled or trailing blanks leave. A row whose `longs` is ""
      // yields no names at all.
      if (n.empty()) continue;
      if (n == name) {
        full = n;
        return &row;
      }
      // An empty `name` never counts as a prefix, so "--" alone or an empty sqlite3 name is never
      // abbreviated.
      if (g.abbreviations && name.size() >= 1 && n.starts_with(name)) {
        if (found && found_name != n) ambiguous = true;
        found = &row;
        found_name = n;
      }
    }
  }
  // A null result makes the caller read the word as an unlisted flag.
  if (!found || (ambiguous && g.ambiguous_is_flag)) return nullptr;
  if (ambiguous) {
    // The program refuses an ambiguous abbreviation; read it as the
    // strongest of the options it may name.
    const OptionRow* strongest = nullptr;
    // Second pass over all rows, keeping the highest-ranked row that has any name starting with
    // `name`. On equal ranks the earlier row stays, because the test is a strict `>`. Example: git
    // grep's "--max" names max-depth and max-count, both in the value row, so it is read as value.
    for (const auto& row : g.rows) {
      std::string_view list = row.longs;
      bool names = false;
      while (!list.empty() && !names) {
        size_t end = list.find(' ');
        names = list.substr(0, end).starts_with(name);
        list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
      }
      if (names && (!strongest || rank(row.role) > rank(strongest->role))) strongest = &row;
    }
    // With no single full name, the name stays as written ("max"), and `has_option` matches it
    // only by that spelling.
    full = name;
    return strongest;
  }
  full = found_name;
  return found;
}

// The first row whose `shorts` holds `c` wins if a letter appears in several rows.
const OptionRow* short_row(const ProgramGrammar& g, char c) {
  for (const auto& row : g.rows)
    if (row.shorts.find(c) != std::string_view::npos) return &row;
  return nullptr;
}

}  // namespace

std::vector<ReadWord> walk_words(const ProgramGrammar& g, const std::vector<ShellWord>& words, size_t from) {
  std::vector<ReadWord> out;
  bool options = true;
  // `after_dashes` is set for every non-option word read once options have ended. For a grammar
  // without `options_after_operands`, that includes the words after the first operand. The first
  // operand itself is read while `options` is still true, so its flag stays false.
  auto read = [&](ReadWord::Kind kind, size_t at, const ShellWord& w) {
    ReadWord r;
    r.kind = kind;
    r.at = at;
    r.word = &w;
    r.after_dashes = kind != ReadWord::Kind::option && !options;
    return r;
  };
  // The value of `row`'s option: the rest of the word (`attached`), else
  // the next word unless the value may only be attached.
  auto take_value = [&](ReadWord& r, const OptionRow& row, std::optional<std::string> attached, size_t& i) {
    // The two trailing `ShellWord` fields are filled as given; only the text comes from the
    // option's own word.
    if (attached) {
      r.value = ShellWord{std::move(*attached), true, true};
    } else if (row.attached_only) {
      // An attached-only value that is not attached leaves `value` empty and takes no word.
      return;
    } else if (i + 1 < words.size()) {
      // `++i` advances the outer loop too, so the value word is never read again as an operand or
      // an option. `at` moves to the value's index.
      r.value = words[++i];
      r.at = i;
    } else {
      // An option that is the last word gets an empty value flagged `missing`, so `option_values`
      // still reports it.
      r.value = ShellWord{"", true, true};
      r.missing = true;
    }
  };
  for (size_t i = from; i < words.size(); ++i) {
    const ShellWord& w = words[i];
    // A word only known at run time neither consumes an option's value nor ends the options.
    if (!w.known) {
      out.push_back(read(ReadWord::Kind::unknown, i, w));
      continue;
    }
    const std::string& t = w.text;
    // A lone "-" (shorter than 2) is an operand, as is any word once options have ended.
    if (!options || t.size() < 2 || t[0] != '-') {
      out.push_back(read(ReadWord::Kind::operand, i, w));
      // For an ordered grammar the first operand ends the options: in "python script.py -c x", -c
      // and x are operands.
      if (!g.options_after_operands) options = false;
      continue;
    }
    // The "--" word itself produces no `ReadWord`. When a grammar keeps "--", it falls to the long
    // branch with an empty name and is read as an unlisted flag named "".
    if (t == "--" && g.dashes_end_options) {
      options = false;
      continue;
    }
    // With `single_dash_long`, both "-exec" and "--exec" are long options and no word is split
    // into letters.
    if (t[1] == '-' || g.single_dash_long) {
      size_t dashes = t[1] == '-' ? 2 : 1;
      // The first '=' splits: "--file=a=b" names "file" with the value "a=b".
      size_t eq = t.find('=');
      std::string_view name =
          std::string_view(t).substr(dashes, eq == std::string::npos ? std::string::npos : eq - dashes);
      std::string_view full = name;
      const OptionRow* row = name.empty() ? nullptr : long_row(g, name, full);
      ReadWord r = read(ReadWord::Kind::option, i, w);
      r.name = full;
      r.role = row ? row->role : OptionRole::flag;
      r.listed = row != nullptr;
      // Only listed value roles take a value. An unlisted "--foo=bar" stays a flag named "foo" and
      // its "=bar" is dropped, as is "=x" on a listed flag.
      if (row && takes_value(row->role))
        take_value(r, *row, eq == std::string::npos ? std::nullopt : std::optional(t.substr(eq + 1)), i);
      out.push_back(std::move(r));
      continue;
    }
    // Each letter of a cluster becomes its own `ReadWord` sharing `at` and `word`. Unlisted
    // letters are flags and do not stop the walk. Example for git tag: "-dm msg" reads d as a
    // flag, then m takes "msg" as its value.
    for (size_t k = 1; k < t.size(); ++k) {
      const OptionRow* row = short_row(g, t[k]);
      ReadWord r = read(ReadWord::Kind::option, i, w);
      r.letter = t[k];
      r.role = row ? row->role : OptionRole::flag;
      r.listed = row != nullptr;
      if (row && takes_value(row->role)) {
        // The rest of the word after the letter is its attached value ("-mfoo" gives "foo"). The
        // first value-taking letter always ends the cluster.
        take_value(r, *row, k + 1 < t.size() ? std::optional(t.substr(k + 1)) : std::nullopt, i);
        out.push_back(std::move(r));
        break;
      }
      out.push_back(std::move(r));
    }
  }
  return out;
}

// Skips options whose value stayed empty (attached-only ones with nothing attached). A missing
// value still appears, as an empty word.
std::vector<ShellWord> option_values(const std::vector<ReadWord>& read, OptionRole role) {
  std::vector<ShellWord> out;
  for (const auto& r : read)
    if (r.kind == ReadWord::Kind::option && r.role == role && r.value) out.push_back(*r.value);
  return out;
}

// A word only known at run time counts as an operand here.
size_t first_operand_at(const std::vector<ReadWord>& read, size_t none) {
  for (const auto& r : read)
    if (r.kind != ReadWord::Kind::option) return r.at;
  return none;
}

// The pointers aim into the `words` given to `walk_words`.
std::vector<const ShellWord*> operand_words(const std::vector<ReadWord>& read) {
  std::vector<const ShellWord*> out;
  for (const auto& r : read)
    if (r.kind != ReadWord::Kind::option) out.push_back(r.word);
  return out;
}

bool has_option(const std::vector<ReadWord>& read, char letter, std::string_view name) {
  return std::any_of(read.begin(), read.end(), [&](const ReadWord& r) {
    // A zero `letter` or an empty `name` turns off that half of the test.
    return r.kind == ReadWord::Kind::option && ((letter && r.letter == letter) || (!name.empty() && r.name == name));
  });
}

bool has_role(const std::vector<ReadWord>& read, OptionRole role) {
  return std::any_of(read.begin(), read.end(), [&](const ReadWord& r) {
    // Any word only known at run time makes this true whatever `role` is asked.
    return r.kind == ReadWord::Kind::unknown || (r.kind == ReadWord::Kind::option && r.role == role);
  });
}

namespace {

using R = OptionRole;

// `abbreviations` fills the second member; the remaining settings keep their defaults before
// `options_after_operands` is cleared.
ProgramGrammar ordered(std::vector<OptionRow> rows, bool abbreviations = true) {
  ProgramGrammar g{std::move(rows), abbreviations};
  g.options_after_operands = false;
  return g;
}

// No abbreviations, and long names spelled with one dash, so no word is read as a cluster.
ProgramGrammar one_dash(std::vector<OptionRow> rows) {
  ProgramGrammar g{std::move(rows), false};
  g.single_dash_long = true;
  return g;
}

// Passing false makes "--" an unlisted flag after which options go on being read (cmake, sqlite3).
ProgramGrammar with(ProgramGrammar g, bool dashes_end_options) {
  g.dashes_end_options = dashes_end_options;
  return g;
}

// One grammar per program, read by every check. git's own options and the
// interpreters' stop at the first operand (the subcommand, the script); an
// interpreter's "version help" tell a line that only prints.
const std::vector<std::pair<std::string_view, ProgramGrammar>>& grammars() {
  // Built once on the first call; the function-local static is initialised once even across
  // threads. A fourth row member of true is `attached_only`: git's bare "--exec-path" takes no
  // next word. A trailing false in a grammar's braces turns off `abbreviations`.
  static const std::vector<std::pair<std::string_view, ProgramGrammar>> table = {
      {"git",
       ordered({{"C", "", R::folder},
                {"c", "git-dir work-tree namespace config-env super-prefix list-cmds attr-source", R::value},
                {"", "exec-path", R::value, true}},
               false)},
      {"git config",
       {{{"f", "file", R::writes},
         {"", "blob type default comment value", R::value},
         {"le",
          "global system local worktree get get-all get-regexp get-urlmatch get-color get-colorbool list unset "
          "unset-all add replace-all rename-section remove-section edit",
          R::flag}}}},
      {"git checkout",
       {{{"f", "force", R::flag}, {"", "pathspec-from-file", R::reads}, {"bB", "orphan conflict", R::value}}}},
      {"git restore",
       {{{"s", "source", R::value}, {"SW", "staged worktree", R::flag}, {"", "pathspec-from-file", R::reads}}}},
      {"git switch", {{{"cC", "create force-create orphan conflict", R::value}, {"f", "force discard-changes", R::flag}}}},
      {"git rm", {{{"n", "dry-run cached", R::flag}, {"", "pathspec-from-file", R::reads}}}},
      {"git update-ref", {{{"d", "delete stdin", R::flag}, {"m", "", R::value}}}},
      {"git tag", {{{"d", "delete", R::flag}, {"mu", "message local-user", R::value}, {"F", "file", R::reads}}}},
      {"git prune", {{{"n", "dry-run", R::flag}, {"", "expire", R::value}}}},
      {"git gc", {{{"", "prune", R::value, true}}}},
      {"git reflog", {{{"", "expire expire-unreachable", R::value}}}},
      {"git worktree", {{{"f", "force", R::flag}, {"bB", "reason", R::value}}}},
      {"git submodule", {{{"f", "force", R::flag}}}},
      {"git branch", {{{"dDf", "delete force", R::flag}, {"u", "set-upstream-to", R::value}}}},
      {"git grep",
       {{{"ABCm", "max-depth threads max-count context after-context before-context", R::value},
         {"e", "regexp", R::value},
         {"f", "file", R::reads},
         {"O", "open-files-in-pager", R::runs, true}}}},
      {"git rebase", {{{"x", "exec", R::runs}, {"sX", "onto strategy strategy-option", R::value}}}},
      {"git difftool", {{{"xt", "extcmd tool", R::runs}}}},
      {"git mergetool", {{{"xt", "extcmd tool", R::runs}}}},
      // The programs run on the other side of a transfer.
      {"git fetch", {{{"", "upload-pack receive-pack exec", R::runs}}}},
      {"git pull", {{{"", "upload-pack receive-pack exec", R::runs}}}},
      {"git clone", {{{"u", "upload-pack receive-pack exec", R::runs}}}},
      {"git ls-remote", {{{"", "upload-pack receive-pack exec", R::runs}}}},
      {"git fetch-pack", {{{"", "upload-pack receive-pack exec", R::runs}}}},
      {"git push", {{{"", "upload-pack receive-pack exec", R::runs}}}},
      {"git send-pack", {{{"", "upload-pack receive-pack exec", R::runs}}}},
      {"python", ordered({{"c", "", R::runs}, {"m", "", R::reads}, {"WXQ", "check-hash-based-pycs", R::value},
                          {"", "version help", R::flag}})},
      {"perl", ordered({{"eEMm", "", R::runs}, {"I", "", R::value}, {"ilx0CdD", "", R::value, true},
                        {"", "version help", R::flag}})},
      {"ruby", ordered({{"e", "", R::runs}, {"rICE", "encoding external-encoding internal-encoding", R::value},
                        {"xi0FKTW", "", R::value, true}, {"", "version help", R::flag}})},
      {"node", ordered({{"ep", "eval print", R::runs},
                        {"rC", "require import loader experimental-loader conditions input-type title", R::value},
                        {"", "version help", R::flag}})},
      {"php", ordered({{"rBRE", "", R::runs}, {"cdzt", "", R::value}, {"fF", "", R::reads},
                       {"", "version help", R::flag}})},
      {"lua", ordered({{"e", "", R::runs}, {"l", "", R::value}, {"", "version help", R::flag}})},
      {"rscript", {{{"e", "expr", R::runs}}}},
      {"vim", {{{"cSu", "cmd startuptime listen remote-send remote-expr", R::runs}, {"s", "", R::reads},
                {"Wwi", "", R::writes}, {"Tt", "", R::value}},
               false}},
      {"ex", {{{"cSu", "cmd startuptime listen remote-send remote-expr", R::runs}, {"Wwi", "", R::writes},
               {"Tt", "", R::value}},
              false}},
      {"man", {{{"PC", "pager config-file", R::runs}, {"HX", "html ditroff", R::runs, true},
                {"pMSesLmrER", "", R::value}}}},
      {"cmake", with({{{"PCE", "", R::runs}, {"DUGTSBA", "", R::value}}, false}, false)},
      {"go", one_dash({{"", "exec toolexec vettool o C modfile overlay coverprofile cpuprofile memprofile "
                            "blockprofile mutexprofile trace outputdir pkgdir test.coverprofile test.cpuprofile "
                            "test.memprofile test.blockprofile test.mutexprofile test.trace test.outputdir",
                        R::runs},
                       {"", "run bench benchtime count cpu timeout parallel tags p ldflags gcflags asmflags "
                            "covermode coverpkg list skip shuffle fuzz fuzztime fuzzminimizetime vet mod buildmode "
                            "compiler installsuffix pgo gccgoflags memprofilerate blockprofilerate "
                            "mutexprofilefraction json",
                        R::value}})},
      {"sqlite3", with(one_dash({{"", "cmd", R::runs},
                                 {"", "init", R::reads},
                                 {"", "separator newline nullvalue vfs mmap heap lookaside maxsize pagecache escape",
                                  R::value}}),
                       false)},
      {"rg", {{{"", "pre", R::runs},
               {"efgtTmABCMjEr",
                "regexp file glob iglob type type-not max-count after-context before-context context max-columns "
                "threads encoding replace pre-glob",
                R::value}},
              false}},
      {"jq", {{{"fL", "from-file indent", R::value}, {"", "run-tests", R::flag}}, false}},
  };
  // The table lives for the whole program, so pointers from `grammar_of` never dangle.
  return table;
}

}  // namespace

// A linear search by exact key. Subcommands are keys such as "git checkout" with a single blank,
// and an unknown program gives null.
const ProgramGrammar* grammar_of(std::string_view program) {
  for (const auto& [name, g] : grammars())
    if (name == program) return &g;
  return nullptr;
}

size_t git_subcommand_index(const std::vector<ShellWord>& words) {
  // Starts at word 1, past git itself, and dereferences "git"'s grammar unchecked since the table
  // has it. Example: "git -C dir status": -C takes "dir", so "status" at index 3 is returned. For
  // "git --exec-path status", -C is not involved and the attached-only option takes nothing, so
  // the result is 2.
  return first_operand_at(walk_words(*grammar_of("git"), words, 1), words.size());
}

// sqlite3's grammar has no abbreviations: "separator" and "cmd" give true, while "sep" or an
// unlisted name give false.
bool sqlite3_option_takes_value(std::string_view name) {
  std::string_view full = name;
  const OptionRow* row = long_row(*grammar_of("sqlite3"), name, full);
  return row && takes_value(row->role);
}

}  // namespace kiv
