#include "trust/spelled_words.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/text.h"
#include "base/utf8.h"
#include "git/config.h"
#include "trust/program_grammar.h"
#include "trust/spellings.h"
#include "trust/writers.h"

namespace kiv {

using sh::ShellWord;

namespace {

// The options of one program whose words a rule must spell out.
struct RunnerOptions {
  std::initializer_list<std::string_view> longs;  // with "--"
  std::string_view shorts;                        // letters, each taking a value
  std::string_view value_shorts;                  // other letters taking a value
  std::initializer_list<std::string_view> value_longs;  // other long options taking a separate value
};

// Reads the options among words [from, end) and records the index of every
// word that belongs to one of `o` (and of its value), and of every word
// only known at run time. Operands (words not beginning with "-") are
// handed to `operand`, which records what it wants; after "--" only
// operands follow.
template <typename Operand>
void scan_runner_words(const std::vector<sh::ShellWord>& words, size_t from, const RunnerOptions& o,
                       size_t& last, Operand operand) {
  auto names = [](std::initializer_list<std::string_view> list) {
    std::string out;
    for (auto n : list) out += (out.empty() ? "" : " ") + std::string(n.substr(n.starts_with("--") ? 2 : 0));
    return out;
  };
  const std::string marked = names(o.longs), values = names(o.value_longs);
  const ProgramGrammar g{{{o.shorts, marked, OptionRole::runs}, {o.value_shorts, values, OptionRole::value}}};
  for (const ReadWord& r : walk_words(g, words, from)) {
    switch (r.kind) {
      case ReadWord::Kind::unknown: last = r.at; break;
      case ReadWord::Kind::operand: operand(r.at, r.word->text); break;
      case ReadWord::Kind::option:
        if (r.role == OptionRole::runs) last = r.at;
        break;
    }
  }
}

bool is_python(std::string_view p) {
  if (p == "python" || p == "python3") return true;
  if (p.substr(0, 7) != "python3" || p.size() < 9 || p[7] != '.') return false;
  for (size_t i = 8; i < p.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(p[i]))) return false;
  return true;
}

// Where pytest's own words begin on a line starting python: after
// "-m pytest"; 0 when the line runs no pytest that the line shows (a rule
// naming pytest matches only known words).
size_t pytest_words_at(const std::vector<sh::ShellWord>& words) {
  // Python's own options; -c, -m and a script end them.
  for (const auto& r : walk_words(*grammar_of("python"), words, 1)) {
    if (r.kind != ReadWord::Kind::option || r.role == OptionRole::runs) return 0;
    if (r.role != OptionRole::reads) continue;
    if (!r.value || !r.value->known) return 0;
    return r.value->text == "pytest" || r.value->text == "py.test" ? r.at + 1 : 0;
  }
  return 0;
}


// A make variable's value that names at most one program found through
// PATH and puts nothing else into a recipe: one word of letters, digits and
// ". , : + - _ @ %" ("CC=clang-15", "CFLAGS=-O2", "V=1").
bool plain_value(std::string_view v) {
  for (char c : v)
    if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view(".,:+-_@%").find(c) == std::string_view::npos)
      return false;
  return true;
}

size_t make_words(const std::vector<ShellWord>& words) {
  size_t last = 0;
  // Overrides naming the shell or make's own options, and any whose value
  // a recipe may run or that expands when make reads it ("X=$(shell
  // ...)", "X!=cmd").
  auto operand = [&](size_t i, const std::string& t) {
    size_t eq = t.find('=');
    if (eq == std::string::npos || eq == 0) return;
    std::string_view name = std::string_view(t).substr(0, eq);
    // make expands a variable's name too: "$(file >>../x,y)=1" writes.
    if (name.back() == '!' || name.find_first_of("$(`") != std::string_view::npos ||
        !plain_value(std::string_view(t).substr(eq + 1))) {
      last = i;
      return;
    }
    while (!name.empty() && (name.back() == ':' || name.back() == '+' || name.back() == '?' || name.back() == ' '))
      name.remove_suffix(1);
    for (std::string_view v : {"SHELL", ".SHELLFLAGS", "MAKEFLAGS", "MFLAGS", "MAKEFILES", "MAKE", "MAKESHELL"})
      if (name == v) last = i;
  };
  // "--" ends make's options, not its overrides.
  scan_runner_words(words, 1,
                    {{"--eval", "--file", "--makefile", "--directory"},
                     "fCE",
                     "IoW",
                     {"--include-dir", "--old-file", "--assume-old", "--what-if", "--new-file", "--assume-new"}},
                    last, operand);
  return last;
}

size_t pytest_words(const std::vector<ShellWord>& words, size_t from) {
  size_t last = 0;
  scan_runner_words(words, from,
                    {{"--basetemp", "--junitxml", "--junit-xml", "--log-file", "--debug", "--config-file",
                      "--inifile", "--override-ini", "--rootdir", "--confcutdir", "--pastebin", "--result-log",
                      "--resultlog", "--report-log", "--cache-dir"},
                     "pco",
                     "kmrWn",
                     {"--maxfail", "--deselect", "--ignore", "--ignore-glob", "--tb", "--durations", "--log-level",
                      "--import-mode", "--capture", "--color"}},
                    last, [](size_t, const std::string&) {});
  return last;
}

size_t npm_words(const std::vector<ShellWord>& words) {
  size_t last = 0;
  scan_runner_words(words, 1,
                    {{"--script-shell", "--prefix", "--userconfig", "--globalconfig", "--node-options", "--shell",
                      "--call", "--init-module", "--git"},
                     "Cc",
                     "",
                     {"--workspace", "--loglevel", "--registry", "--tag", "--omit", "--include", "--access"}},
                    last, [](size_t, const std::string&) {});
  return last;
}

// cargo's options that name configuration (a runner, a wrapper), another
// manifest (its build script), unstable switches, or where it writes; the
// words after "--" go to the program it runs.
size_t cargo_words(const std::vector<ShellWord>& words) {
  size_t last = 0;
  scan_runner_words(words, 1,
                    {{"--config", "--manifest-path", "--target-dir", "--artifact-dir", "--out-dir"},
                     "ZC",
                     "pjF",
                     {"--package", "--features", "--bin", "--test", "--example", "--bench", "--target", "--jobs",
                      "--color", "--message-format", "--profile", "--exclude", "--lockfile-path"}},
                    last, [](size_t, const std::string&) {});
  return last;
}

// go's flags (one or two dashes, "=value" or the next word) that run a
// program, name another module file or overlay, or write files.
size_t go_words(const std::vector<ShellWord>& words) {
  // "-args" hands the rest to the test binary.
  size_t end = words.size();
  for (size_t i = 2; i < words.size(); ++i)
    if (words[i].known && (words[i].text == "-args" || words[i].text == "--args" || words[i].text == "--")) {
      end = i;
      break;
    }
  std::vector<ShellWord> own(words.begin(), words.begin() + static_cast<long>(end));
  size_t last = 0;
  for (const auto& r : walk_words(*grammar_of("go"), own, 2)) {
    if (r.kind == ReadWord::Kind::unknown) last = r.at;
    if (r.kind != ReadWord::Kind::option) continue;
    // An external linker runs a program of the line's choosing.
    bool extld = r.name == "ldflags" && r.value && r.value->text.find("extld") != std::string::npos;
    if (r.role == OptionRole::runs || extld || (r.value && !r.value->known)) last = r.at;
  }
  return last;
}

// jq's --run-tests reads filters and inputs from a file.
size_t jq_words(const std::vector<ShellWord>& words) {
  size_t last = 0;
  for (const auto& r : walk_words(*grammar_of("jq"), words, 1))
    if (r.kind == ReadWord::Kind::option && r.name == "run-tests") last = r.at;
  return last;
}

// sqlite3's dot-commands that only read or set the output's look.
bool sqlite_plain_command(std::string_view cmd) {
  std::string_view name = cmd.substr(1, cmd.find_first_of(" \t\n") - 1);
  for (std::string_view n : {"tables", "schema", "indexes", "indices", "headers", "header", "mode", "dump", "help",
                             "databases", "show", "width", "nullvalue", "separator", "timer", "print", "stats",
                             "fullschema", "dbinfo", "echo", "changes", "bail", "explain", "eqp", "quit", "exit"})
    if (name == n) return true;
  return false;
}

// Whether `sql` is plain SQL, read against allow-lists: every statement
// begins with a statement word of the list, and every name called as a
// function is a function (or a type) of the list. What reaches beyond the
// database (ATTACH, VACUUM INTO, readfile, writefile, fsdir, edit,
// load_extension, a virtual table) is on neither.
bool sqlite_plain_sql(std::string_view sql) {
  static constexpr std::string_view kStatements[] = {
      "select", "insert", "update", "delete", "replace", "create", "drop", "alter", "begin", "commit", "end",
      "rollback", "savepoint", "release", "with", "values", "explain", "analyze", "reindex", "pragma"};
  static constexpr std::string_view kFunctions[] = {
      "count", "sum", "avg", "min", "max", "total", "group_concat", "string_agg", "length", "octet_length", "lower",
      "upper", "substr", "substring", "trim", "ltrim", "rtrim", "replace", "instr", "abs", "round", "coalesce",
      "ifnull", "nullif", "iif", "typeof", "date", "time", "datetime", "julianday", "strftime", "unixepoch",
      "timediff", "printf", "format", "hex", "unhex", "quote", "random", "randomblob", "zeroblob", "like", "glob",
      "char", "unicode", "changes", "last_insert_rowid", "total_changes", "sqlite_version", "row_number", "rank",
      "dense_rank", "percent_rank", "cume_dist", "ntile", "lag", "lead", "first_value", "last_value", "nth_value",
      "json", "json_array", "json_object", "json_extract", "json_insert", "json_replace", "json_set",
      "json_remove", "json_type", "json_valid", "json_quote", "json_group_array", "json_group_object",
      "json_array_length", "json_patch", "table_info", "index_list", "index_info", "cast", "exists", "in", "values", "over", "filter", "using", "check",
      "primary", "unique", "key", "foreign", "references", "default", "as", "on", "and", "or", "not", "where",
      "select", "from", "by", "partition", "window", "returning", "set", "collate", "varchar", "char",
      "character", "nchar", "nvarchar", "decimal", "numeric", "int", "integer", "float", "double", "real",
      "text", "blob", "boolean"};
  // The text without its string literals ('...'; "..." and `...` and
  // [...] are names), lower-cased.
  std::string code;
  for (size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (c == '\'' || c == '"' || c == '`' || c == '[') {
      char close = c == '[' ? ']' : c;
      size_t end = sql.find(close, i + 1);
      if (end == std::string_view::npos) return false;
      code += c == '\'' ? " '' " : " name ";
      i = end;
      continue;
    }
    if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') return false;  // a comment may hide what follows
    if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') return false;
    code += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  auto name_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; };
  bool statement_start = true;
  std::string previous;
  for (size_t i = 0; i < code.size();) {
    char c = code[i];
    if (c == ';') {
      statement_start = true;
      ++i;
      continue;
    }
    if (!name_char(c)) {
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') previous = std::string(1, c);
      ++i;
      continue;
    }
    size_t end = i;
    while (end < code.size() && name_char(code[end])) ++end;
    std::string word = code.substr(i, end - i);
    if (statement_start) {
      if (std::find(std::begin(kStatements), std::end(kStatements), word) == std::end(kStatements)) return false;
      statement_start = false;
    }
    size_t k = end;
    while (k < code.size() && (code[k] == ' ' || code[k] == '\t' || code[k] == '\n')) ++k;
    bool called = k < code.size() && code[k] == '(';
    // A table, view or index named before its columns is no call.
    bool named = previous == "table" || previous == "into" || previous == "on" || previous == "exists" ||
                 previous == "view" || previous == "index" || previous == "references" || previous == "with";
    if (called && !named && !std::isdigit(static_cast<unsigned char>(word[0])) &&
        std::find(std::begin(kFunctions), std::end(kFunctions), word) == std::end(kFunctions))
      return false;
    if (word == "attach" || word == "vacuum" || word == "load_extension") return false;
    previous = word;
    i = end;
  }
  return true;
}

size_t sqlite_words(const sh::CommandSegment& seg) {
  const auto& words = seg.words;
  size_t last = 0;
  bool database = false, commands = false;
  for (const auto& r : walk_words(*grammar_of("sqlite3"), words, 1)) {
    if (r.kind == ReadWord::Kind::unknown) {
      last = r.at;
      continue;
    }
    if (r.kind == ReadWord::Kind::option) {
      if (r.name.starts_with("A")) return words.size() - 1;  // archive mode: extracts and writes files
      if (r.role == OptionRole::runs || r.role == OptionRole::reads) {
        last = r.at;
        commands = commands || r.role == OptionRole::runs;
      }
      continue;
    }
    if (!database) {
      database = true;
      continue;
    }
    commands = true;
    std::string_view t = r.word->text;
    if (t.starts_with(".") ? !sqlite_plain_command(t) : !sqlite_plain_sql(t)) last = r.at;
  }
  // Without commands on the line it reads them from standard input.
  if (!commands && (seg.stdin_fed || !seg.inputs.empty())) return SIZE_MAX;
  return last;
}

// zip's -TT (--unzip-command) names the program that tests the archive.
size_t zip_words(const std::vector<ShellWord>& words) {
  size_t last = 0;
  for (const auto& r : walk_words(writer_grammar("zip"), words, 1)) {
    if (r.kind == ReadWord::Kind::unknown) last = r.at;
    if (r.kind != ReadWord::Kind::option) continue;
    bool unzip_command = (!r.name.empty() && std::string_view("unzip-command").starts_with(r.name)) ||
                         (r.letter == 'T' && r.word->text.starts_with("-TT"));
    if (!unzip_command) continue;
    // "-TT CMD" takes the next word; "-TTCMD" and "--unzip-command=CMD" hold it.
    bool attached = r.word->text.size() > 3 && (r.letter || r.word->text.find('=') != std::string::npos);
    size_t at = static_cast<size_t>(r.word - words.data());
    last = attached ? at : std::min(at + 1, words.size() - 1);
  }
  return last;
}

bool is_vim(std::string_view p) {
  for (std::string_view n : {"vim", "vi", "nvim", "ex", "view", "vimdiff", "gvim", "rvim", "evim", "gview", "nvi"})
    if (p == n) return true;
  return false;
}

// vim's commands given on the line or read from files, and the files it
// writes besides the ones it edits; in Ex mode (-e, -E) without a command it
// reads its commands from standard input, and -s is silent there.
size_t vim_words(const sh::CommandSegment& seg) {
  const auto& words = seg.words;
  bool ex = strip_dir(words[0].text) == "ex";
  std::vector<ReadWord> read = walk_words(*grammar_of(ex ? "ex" : "vim"), words, 1);
  if (!ex && (has_option(read, 'e') || has_option(read, 'E'))) {
    ex = true;
    read = walk_words(*grammar_of("ex"), words, 1);
  }
  size_t last = 0;
  bool commands = false;
  for (const auto& r : read) {
    if (r.kind == ReadWord::Kind::unknown && !r.after_dashes) last = r.at;
    if (r.kind == ReadWord::Kind::operand && !r.after_dashes && r.word->text.size() > 1 && r.word->text[0] == '+') {
      // "+N" goes to a line; any other "+cmd" runs a command.
      if (!std::all_of(r.word->text.begin() + 1, r.word->text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        last = r.at;
      commands = true;
    }
    if (r.kind != ReadWord::Kind::option) continue;
    if (r.role == OptionRole::runs || r.role == OptionRole::reads || r.role == OptionRole::writes || r.letter == 'l' ||
        r.letter == 's')
      last = r.at;
    if (r.letter == 'c' || (r.role == OptionRole::runs && !r.letter)) commands = true;
  }
  if (ex && !commands && (seg.stdin_fed || !seg.inputs.empty())) return SIZE_MAX;
  return last;
}

// man's pager, browser and configuration file name programs it runs.
size_t man_words(const std::vector<ShellWord>& words) {
  size_t last = 0;
  for (const auto& r : walk_words(*grammar_of("man"), words, 1))
    if (r.kind == ReadWord::Kind::unknown || (r.kind == ReadWord::Kind::option && r.role == OptionRole::runs))
      last = r.kind == ReadWord::Kind::unknown && r.after_dashes ? last : r.at;
  return last;
}

// cmake's scripts (-P, -C) and its command mode (-E runs any of its tools,
// a program among them).
size_t cmake_words(const std::vector<ShellWord>& words) {
  size_t last = 0;
  for (const auto& r : walk_words(*grammar_of("cmake"), words, 1)) {
    if (r.kind == ReadWord::Kind::unknown) last = r.at;
    if (r.kind != ReadWord::Kind::option || r.role != OptionRole::runs) continue;
    if (r.letter == 'E') return words.size() - 1;
    last = r.at;
  }
  return last;
}

// "git config KEY VALUE" of a key naming a program git starts (a key only
// known at run time counts).
size_t git_config_words(const std::vector<ShellWord>& words) {
  size_t sub = git_subcommand_index(words);
  if (sub >= words.size() || !words[sub].known || words[sub].text != "config") return 0;
  size_t from = sub + 1;
  if (from < words.size() && words[from].known && words[from].text == "set") ++from;
  std::vector<const ShellWord*> ops = operand_words(walk_words(*grammar_of("git config"), words, from));
  if (ops.empty()) return 0;
  size_t i = static_cast<size_t>(ops[0] - words.data());
  if (!ops[0]->known) return i;
  if (ops.size() < 2) return 0;  // a key only read
  // An included file is configuration of its own.
  std::string key = utf8::ascii_lower(ops[0]->text);
  if (key.starts_with("include.") || key.starts_with("includeif.")) return i;
  return git_key_runs_program(key) ? i : 0;
}

size_t date_words(const std::vector<ShellWord>& words) {
  size_t last = 0;
  // An operand that is not "+FORMAT" sets the clock.
  scan_runner_words(words, 1, {{}, "", "dfr", {"--date", "--file", "--reference"}}, last,
                    [&](size_t i, const std::string& t) {
                      if (t.empty() || t[0] != '+') last = i;
                    });
  return last;
}

size_t hostname_words(const std::vector<ShellWord>& words) {
  size_t last = 0;
  // An operand sets the name.
  scan_runner_words(words, 1, {{}, "", "", {}}, last, [&](size_t i, const std::string&) { last = i; });
  return last;
}

}  // namespace

size_t last_word_to_spell_out(const sh::CommandSegment& seg) {
  const auto& words = seg.words;
  if (words.empty() || !words[0].known) return 0;
  std::string_view program = strip_dir(words[0].text);
  if (program == "make" || program == "gmake") return make_words(words);
  size_t pytest = 0;
  if (program == "pytest" || program == "py.test") pytest = 1;
  else if (is_python(program)) pytest = pytest_words_at(words);
  if (pytest && pytest < words.size()) return pytest_words(words, pytest);
  if (program == "npm") {
    // npm's runners are spelled out: "npm exec" runs any command (a rule
    // naming it allows that), a script given or written is code.
    size_t last = npm_words(words);
    auto sub = resolved_subcommand(words);
    for (const auto& act : spelled_acts(words))
      if (act.runner)
        last = std::max(last, act.kind == SpelledAct::Kind::command && sub ? sub->first : act.at);
    return last;
  }
  if (program == "cargo") return cargo_words(words);
  if (program == "go") return go_words(words);
  if (program == "jq") return jq_words(words);
  if (program == "sqlite3" || program == "sqlite") return sqlite_words(seg);
  if (program == "zip") return zip_words(words);
  if (is_vim(program)) return vim_words(seg);
  if (program == "man") return man_words(words);
  if (program == "cmake") return cmake_words(words);
  if (program == "git") return git_config_words(words);
  if (program == "date") return date_words(words);
  if (program == "hostname") return hostname_words(words);
  return 0;
}

}  // namespace kiv
