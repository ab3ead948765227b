/*
 * Works out the files and folders a command writes, from its words. written_by picks a reader by
 * the program's name: dedicated readers for git, npm, tar, sqlite3, cmake, sed and awk scripts,
 * compressors, C compilers, javac, cargo and go, else the Writer table. In that table a
 * ProgramGrammar marks which option values are written and Written marks which operands are. Most
 * readers walk the words with walk_words and gather the values of options in the writes role, and
 * a target only known at run time becomes the unknown word "<written>". relative_to joins a folder
 * option such as git's -C to relative targets.
 */
#include "trust/writers.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

#include "base/paths.h"
#include "base/text.h"
#include "base/utf8.h"
#include "trust/script_args.h"
#include "trust/spellings.h"

namespace kiv {

using sh::ShellWord;

namespace {

using R = OptionRole;

// Which operands a writer writes.
enum class Written { none, all, first, second, last };

// `entry` is the program's name, or "git SUB" for a git subcommand, which only git_written looks
// up; the grammar reads the words after it.
struct Writer {
  std::string_view entry;
  ProgramGrammar grammar;
  Written operands = Written::none;
};

const std::vector<Writer>& writers() {
  // Worked readings: "uniq in out" writes "out" (second), "patch file.c p" writes "file.c"
  // (first), "git clone URL dir" writes "dir" and "tee a b" writes both. In every row, options in
  // the writes role add their values.
  static const std::vector<Writer> table = {
      {"tee", {{{"aip", "append ignore-interrupts output-error", R::flag}}}, Written::all},
      {"touch", {{{"dt", "date time", R::value}, {"r", "reference", R::reads}}}, Written::all},
      {"mkdir", {{{"m", "mode", R::value}, {"pv", "parents verbose", R::flag}}}, Written::all},
      {"sort",
       {{{"o", "output", R::writes},
         // Its temporary files are gone when it ends.
         {"ktST", "key field-separator buffer-size parallel batch-size sort temporary-directory", R::value},
         {"", "compress-program", R::runs},
         {"", "random-source files0-from", R::reads}}},
       Written::none},
      {"patch",
       {{{"o", "output", R::writes},
         {"rB", "reject-file prefix", R::writes},
         {"i", "input", R::reads},
         {"d", "directory", R::folder},
         {"pFDVYz", "strip fuzz ifdef version-control basename-prefix suffix quoting-style", R::value},
         {"", "dry-run", R::flag}}},
       Written::first},
      {"iconv", {{{"o", "output", R::writes}, {"ft", "from-code to-code", R::value}}}, Written::none},
      {"uniq", {{{"fsw", "skip-fields skip-chars check-chars", R::value}}}, Written::second},
      {"split",
       {{{"abClnt", "suffix-length bytes line-bytes lines number separator additional-suffix", R::value},
         {"", "filter", R::runs}}},
       Written::second},
      {"zip",
       {{{"O", "output-file", R::writes}, {"b", "temp-path", R::writes}, {"ntP", "suffixes from-date password", R::value}},
        false},
       Written::first},
      {"unzip", {{{"d", "", R::writes}, {"P", "", R::value}}, false}, Written::none},
      {"curl",
       {{{"o", "output", R::writes},
         {"D", "dump-header", R::writes},
         {"c", "cookie-jar", R::writes},
         {"", "output-dir trace trace-ascii libcurl stderr etag-save hsts alt-svc", R::writes},
         {"KT", "config upload-file", R::reads},
         {"HAeXuxmwbdFrECYyzt",
          "header user-agent referer request user proxy max-time write-out cookie data data-raw data-binary "
          "data-urlencode data-ascii json form form-string range cert continue-at speed-limit speed-time time-cond "
          "telnet-option url connect-timeout retry resolve connect-to",
          R::value}}},
       Written::none},
      {"wget",
       {{{"O", "output-document", R::writes},
         {"oa", "output-file append-output", R::writes},
         {"P", "directory-prefix", R::writes},
         {"", "save-cookies warc-file", R::writes},
         {"i", "input-file load-cookies post-file body-file", R::reads},
         {"e", "execute", R::runs},
         {"UtTwQ", "user-agent tries timeout wait quota header user password post-data method body-data referer",
          R::value}}},
       Written::none},
      {"rsync",
       {{{"", "backup-dir log-file write-batch only-write-batch partial-dir temp-dir", R::writes},
         {"e", "rsh rsync-path", R::runs},
         {"fT", "filter exclude include exclude-from include-from files-from chmod chown usermap groupmap "
                "compare-dest copy-dest link-dest suffix out-format log-file-format password-file timeout "
                "contimeout port sockopts bwlimit max-size min-size max-delete modify-window info debug",
          R::value}}},
       Written::none},
      {"git archive",
       {{{"o", "output", R::writes},
         {"", "prefix format remote add-file add-virtual-file", R::value},
         {"", "exec", R::runs}}},
       Written::none},
      {"git format-patch",
       {{{"o", "output-directory", R::writes},
         {"", "output", R::writes},
         {"v",
          "reroll-count start-number subject-prefix in-reply-to to cc base suffix interdiff range-diff "
          "creation-factor add-header filename-max-length",
          R::value},
         {"", "signature-file description-file", R::reads}}},
       Written::none},
      {"git diff", {{{"", "output", R::writes}}}, Written::none},
      {"git log", {{{"", "output", R::writes}}}, Written::none},
      {"git show", {{{"", "output", R::writes}}}, Written::none},
      {"git clone",
       {{{"obucj",
          "origin branch upload-pack config jobs reference reference-if-able depth shallow-since shallow-exclude "
          "filter server-option bundle-uri ref-format",
          R::value},
         {"", "separate-git-dir", R::writes},
         {"", "template", R::reads}}},
       Written::second},
      {"git init",
       {{{"b", "initial-branch object-format ref-format", R::value},
         {"", "separate-git-dir", R::writes},
         {"", "template", R::reads}}},
       Written::first},
      {"git checkout-index", {{{"", "prefix", R::writes}, {"", "stage", R::value}}}, Written::none},
      // Its sources are removed as its destination is written.
      {"git mv", {{{"fknv", "force dry-run verbose", R::flag}}}, Written::all},
      {"shuf",
       {{{"o", "output", R::writes}, {"ni", "head-count input-range", R::value}, {"", "random-source", R::reads}}},
       Written::none},
      // The prefix names the pieces it writes ("xx00", "xx01" ...).
      {"csplit", {{{"f", "prefix", R::writes}, {"bn", "suffix-format digits", R::value}}}, Written::none},
      // Each command of openssl names what it writes with -out (-keyout).
      {"openssl", {{{"", "out keyout", R::writes}}, false, true, true, true}, Written::none},
      // The key file made (and the ".pub" beside it).
      {"ssh-keygen", {{{"f", "", R::writes}, {"bCDEFGIJjKMmNnOPrSsTtVWwYZz", "", R::value}}}, Written::none},
      // 7z's output folder, always attached ("-oDIR").
      {"7z", {{{"o", "", R::writes}}}, Written::none},
      {"7za", {{{"o", "", R::writes}}}, Written::none},
  };
  return table;
}

const Writer* find_writer(std::string_view entry) {
  for (const auto& w : writers())
    if (w.entry == entry) return &w;
  return nullptr;
}

// Both flags are false; readers must test `known`, since the text only marks the place.
ShellWord unknown_word() { return {"<written>", false, false}; }

// The written option values and operands of `w` read from `from` on.
std::vector<ShellWord> table_written(const Writer& w, const std::vector<ShellWord>& words, size_t from) {
  // Values of writing options come first, then the operands `w.operands` picks; a missing operand
  // adds nothing. "uniq -f 1 in.txt out.txt" gives "out.txt", with 1 read as -f's value.
  std::vector<ReadWord> read = walk_words(w.grammar, words, from);
  std::vector<ShellWord> out = option_values(read, R::writes);
  std::vector<const ShellWord*> ops = operand_words(read);
  auto add = [&](size_t i) {
    if (i < ops.size()) out.push_back(*ops[i]);
  };
  switch (w.operands) {
    case Written::none: break;
    case Written::all:
      for (const ShellWord* op : ops) out.push_back(*op);
      break;
    case Written::first: add(0); break;
    case Written::second: add(1); break;
    case Written::last:
      if (!ops.empty()) out.push_back(*ops.back());
      break;
  }
  return out;
}

// Nothing when the home folder is unknown, empty or not absolute, so a relative home never becomes
// a target; home_word then gives the unknown word.
std::optional<std::string> home_file(std::string_view name) {
  std::optional<fs::path> home = home_dir();
  if (!home || home->empty() || home->string()[0] != '/') return std::nullopt;
  return home->string() + "/" + std::string(name);
}

ShellWord home_word(std::string_view name) {
  if (auto p = home_file(name)) return {*p, true, true};
  return unknown_word();
}

// Relative targets taken from the folder `base` (an option like -C); all
// unknown when `base` is.
void relative_to(std::vector<ShellWord>& targets, const std::optional<ShellWord>& base) {
  // Absolute and unknown targets stay as they are. With base "sub", "out.zip" becomes
  // "sub/out.zip"; with an unknown base, it becomes the unknown word.
  if (!base) return;
  for (auto& t : targets) {
    if (!t.known || t.text.starts_with("/")) continue;
    if (!base->known) {
      t = unknown_word();
      continue;
    }
    t.text = base->text + "/" + t.text;
  }
}

// --- git

std::vector<ShellWord> git_config_written(const std::vector<ShellWord>& words, size_t from) {
  // Reads "git config" from the word after the subcommand. An optional new-style verb comes first
  // and is used up.
  const ProgramGrammar& g = *grammar_of("git config");
  std::vector<ShellWord> out;
  size_t at = from;
  std::string verb;
  if (at < words.size() && words[at].known && !words[at].text.starts_with("-")) {
    const std::string& v = words[at].text;
    if (v == "get" || v == "list" || v == "set" || v == "unset" || v == "edit" || v == "rename-section" ||
        v == "remove-section") {
      verb = v;
      ++at;
    }
  }
  std::vector<ReadWord> read = walk_words(g, words, at);
  // A read writes nothing unless the walk met a word only known at run time. A read is a get or
  // list verb, -l, or a --get-style or --list option.
  bool reads = verb == "get" || verb == "list" || has_option(read, 'l');
  for (std::string_view r : {"get", "get-all", "get-regexp", "get-urlmatch", "get-color", "get-colorbool", "list"})
    reads = reads || has_option(read, 0, r);
  // A verb that got past the read check, -e, or an option that changes or edits entries makes this
  // a write.
  bool writes_flag = !verb.empty() || has_option(read, 'e');
  for (std::string_view r : {"unset", "unset-all", "add", "replace-all", "rename-section", "remove-section", "edit"})
    writes_flag = writes_flag || has_option(read, 0, r);
  bool unknown = std::any_of(read.begin(), read.end(), [](const ReadWord& r) { return r.kind == ReadWord::Kind::unknown; });
  if (reads && !unknown) return out;
  // Two operands, as in "git config user.name X", set a value and go on.
  if (!writes_flag && operand_words(read).size() < 2 && !unknown) return out;  // "git config KEY" reads
  // A write names its file by values the git config grammar puts in the writes role, by --global
  // (the home .gitconfig) or by --system. A write to the repository's own configuration adds
  // nothing here.
  for (auto& f : option_values(read, R::writes)) out.push_back(std::move(f));
  if (has_option(read, 0, "global")) out.push_back(home_word(".gitconfig"));
  if (has_option(read, 0, "system")) out.push_back({"/etc/gitconfig", true, true});
  return out;
}

// Whether the git subcommand at `sub` writes files of the work tree.
bool git_writes_work_tree(const std::vector<ShellWord>& words, size_t sub) {
  // The subcommands listed first always write the work tree. reset writes only with --hard,
  // --merge or --keep, and rm unless --cached. apply writes unless a checking option is given,
  // though --index still writes, and stash writes except for list and show. A word only known at
  // run time after the subcommand counts as found for `has` and spoils `keeps`.
  const std::string& name = words[sub].text;
  auto has = [&](std::initializer_list<std::string_view> opts) {
    for (size_t i = sub + 1; i < words.size(); ++i) {
      if (!words[i].known) return true;
      for (auto o : opts)
        if (words[i].text == o) return true;
    }
    return false;
  };
  for (std::string_view w : {"checkout", "restore", "merge", "pull", "switch", "clean", "rebase", "cherry-pick",
                             "revert", "am", "mv", "read-tree", "checkout-index", "sparse-checkout", "submodule"})
    if (name == w) return true;
  // An option that keeps the work tree as it is, with no word beside it
  // only known at run time.
  auto keeps = [&](std::initializer_list<std::string_view> opts) {
    bool found = false;
    for (size_t i = sub + 1; i < words.size(); ++i) {
      if (!words[i].known) return false;
      for (auto o : opts) found = found || words[i].text == o;
    }
    return found;
  };
  if (name == "reset") return has({"--hard", "--merge", "--keep"});
  if (name == "rm") return !keeps({"--cached"});
  // "git apply --check --index p" still writes, since --index is found.
  if (name == "apply") return !keeps({"--cached", "--check", "--stat", "--numstat", "--summary"}) || has({"--index"});
  if (name == "stash") {
    if (sub + 1 >= words.size()) return true;
    const ShellWord& v = words[sub + 1];
    return !v.known || (v.text != "list" && v.text != "show");
  }
  return false;
}

std::vector<ShellWord> git_written(const std::vector<ShellWord>& words) {
  // Global options are read up to the first word that is not one, and that word is the subcommand.
  // Each option the git grammar marks as a folder adds to the base: "-C /r -C x" gives "/r/x". An
  // absolute or unknown value, or an unknown base, starts the base afresh.
  std::vector<ReadWord> read = walk_words(*grammar_of("git"), words, 1);
  size_t sub = words.size();
  std::optional<ShellWord> base;
  for (const auto& r : read) {
    if (r.kind != ReadWord::Kind::option) {
      sub = r.at;
      break;
    }
    if (r.role == R::folder && r.value) {
      if (!base || !r.value->known || r.value->text.starts_with("/") || !base->known) base = r.value;
      else base->text += "/" + r.value->text;
    }
  }
  std::vector<ShellWord> out;
  if (sub >= words.size()) return out;
  // An unknown subcommand may write anything: one unknown target.
  if (!words[sub].known) return {unknown_word()};
  const std::string& name = words[sub].text;
  // A work tree named on the line is the folder a writing subcommand
  // writes into.
  std::optional<ShellWord> work_tree;
  // The last --work-tree wins, and it counts only for a subcommand that writes the work tree.
  for (const auto& r : read)
    if (r.kind == ReadWord::Kind::option && r.name == "work-tree" && r.value) work_tree = r.value;
  if (work_tree && git_writes_work_tree(words, sub)) out.push_back(*work_tree);
  // The first operand after a verb of the subcommand.
  auto after_verb = [&](std::string_view verb, const ProgramGrammar& g, Written which) {
    size_t at = sub + 1;
    if (at >= words.size()) return;
    if (!words[at].known) {
      out.push_back(unknown_word());
      return;
    }
    if (words[at].text != verb) return;
    Writer w{"", g, which};
    for (auto& t : table_written(w, words, at + 1)) out.push_back(std::move(t));
  };
  if (name == "config") {
    out = git_config_written(words, sub + 1);
  } else if (name == "bundle") {
    after_verb("create", {{{"", "version", R::value}}}, Written::first);
  } else if (name == "worktree") {
    static const ProgramGrammar add = {{{"bB", "reason", R::value}}};
    after_verb("add", add, Written::first);
    after_verb("move", {}, Written::second);
  } else if (const Writer* w = find_writer("git " + name)) {
    out = table_written(*w, words, sub + 1);
  }
  // Every target, the work tree's included, is taken from the -C base.
  relative_to(out, base);
  return out;
}

// --- compressors

// A compressor writes beside each operand (the operand with its suffix
// added, or taken off when it decompresses) and, unless told to keep it,
// removes the operand; nothing when it only writes to standard output,
// tests or lists.
struct Compressor {
  std::string_view program;
  std::string_view suffix;
  bool decompresses;      // by its name (gunzip)
  bool removes;           // the operand, unless kept (-k); else only with --rm
  ProgramGrammar grammar;
};

const std::vector<Compressor>& compressors() {
  static const ProgramGrammar gzip = {{
      {"S", "suffix", R::value},
      {"cdklt", "stdout to-stdout decompress uncompress keep list test", R::flag},
  }};
  static const ProgramGrammar bzip2 = {{{"cdkt", "stdout decompress keep test", R::flag}}};
  static const ProgramGrammar xz = {{
      {"SFCTM", "suffix format check threads memlimit memory", R::value},
      {"", "files files0", R::reads},
      {"cdklt", "stdout to-stdout decompress uncompress keep list test", R::flag},
  }};
  static const ProgramGrammar zstd = {{
      {"o", "", R::writes},
      {"", "output-dir-flat output-dir-mirror", R::writes},
      {"D", "patch-from filelist", R::reads},
      {"cdklt", "stdout decompress uncompress keep list test rm", R::flag},
  }};
  // lz4's -l is its legacy format, not a listing.
  static const ProgramGrammar lz4 = {{{"cdktm", "stdout to-stdout decompress uncompress keep test multiple list rm", R::flag}}};
  // gzip, bzip2 and xz drop the operand unless -k is given; zstd and lz4 keep it unless --rm is
  // given.
  static const std::vector<Compressor> table = {
      {"gzip", ".gz", false, true, gzip},     {"gunzip", ".gz", true, true, gzip},
      {"bzip2", ".bz2", false, true, bzip2},  {"bunzip2", ".bz2", true, true, bzip2},
      {"xz", ".xz", false, true, xz},         {"unxz", ".xz", true, true, xz},
      {"zstd", ".zst", false, false, zstd},   {"unzstd", ".zst", true, false, zstd},
      {"lz4", ".lz4", false, false, lz4},     {"unlz4", ".lz4", true, false, lz4},
  };
  return table;
}

// Nothing only for a program not in the table, so written_by goes on to its next reader. The list
// is empty for a compressor that only writes to standard output, tests or lists.
std::optional<std::vector<ShellWord>> compressor_written(std::string_view program, const std::vector<ShellWord>& words) {
  const Compressor* c = nullptr;
  for (const auto& entry : compressors())
    if (entry.program == program) c = &entry;
  if (!c) return std::nullopt;
  std::vector<ReadWord> read = walk_words(c->grammar, words, 1);
  std::vector<ShellWord> out;
  // Matches both lz4 and unlz4. For them -l is not a listing, so only --list stops the reading.
  const bool lz4 = program.ends_with("lz4");
  if (has_option(read, 'c', "stdout") || has_option(read, 0, "to-stdout") || has_option(read, 't', "test") ||
      has_option(read, lz4 ? 0 : 'l', "list"))
    return out;
  for (auto& f : option_values(read, R::writes)) out.push_back(std::move(f));
  // A list of the files to work on, read from a file.
  if (!option_values(read, R::reads).empty() && program.find("xz") != std::string_view::npos) out.push_back(unknown_word());
  const bool decompress = c->decompresses || has_option(read, 'd', "decompress") || has_option(read, 0, "uncompress");
  // With `removes` set, -k keeps the operand; otherwise only --rm removes it.
  const bool removes = c->removes ? !has_option(read, 'k', "keep") : has_option(read, 0, "rm");
  std::vector<const ShellWord*> ops = operand_words(read);
  // Written where -o says, or as "lz4 IN OUT" names it.
  bool named = !out.empty();
  // Without -m, "lz4 IN OUT" writes OUT and compresses only IN.
  if (lz4 && ops.size() == 2 && !has_option(read, 'm', "multiple")) {
    out.push_back(*ops[1]);
    ops.pop_back();
    named = true;
  }
  // "-" is standard input and gets no name beside it. A removed operand counts as written, and an
  // unknown one is listed as is, with no name made from it. "gzip a.txt" gives "a.txt" and
  // "a.txt.gz", and "gunzip -k a.gz" gives "a". A name without the suffix, or the bare suffix,
  // stays as it is.
  for (const ShellWord* op : ops) {
    if (op->known && op->text == "-") continue;
    if (removes || !op->known) out.push_back(*op);
    if (named || !op->known) continue;
    ShellWord beside = *op;
    if (!decompress) beside.text += c->suffix;
    else if (beside.text.ends_with(c->suffix) && beside.text.size() > c->suffix.size())
      beside.text.resize(beside.text.size() - c->suffix.size());
    out.push_back(std::move(beside));
  }
  return out;
}

// --- compilers and build tools

// gcc's and clang's output (-o FILE, -oFILE, --output=FILE) and
// dependency file (-MF FILE).
std::vector<ShellWord> cc_written(const std::vector<ShellWord>& words) {
  // A plain scan without a grammar. Exact names are tested before attached forms, so "-o" takes
  // the next word and "-oa.out" gives "a.out".
  std::vector<ShellWord> out;
  for (size_t i = 1; i < words.size(); ++i) {
    const ShellWord& w = words[i];
    if (!w.known) continue;
    const std::string& t = w.text;
    if ((t == "-o" || t == "-MF" || t == "--output") && i + 1 < words.size()) out.push_back(words[++i]);
    else if (t.starts_with("--output=")) out.push_back({t.substr(9), true, true});
    else if (t.starts_with("-MF")) out.push_back({t.substr(3), true, true});
    else if (t.starts_with("-o")) out.push_back({t.substr(2), true, true});
  }
  return out;
}

// The folder a word names after an option of `names` ("-d DIR",
// "--target-dir=DIR"), up to "--"; `stop` ends the scan too (go's -args).
std::vector<ShellWord> option_folders(const std::vector<ShellWord>& words, size_t from,
                                      std::initializer_list<std::string_view> names, std::string_view stop = "--") {
  // Words only known at run time are passed over, but a value word is taken with its own flags. An
  // option standing as the last word adds nothing. "-d out" and "--target-dir=out" both give
  // "out".
  std::vector<ShellWord> out;
  for (size_t i = from; i < words.size(); ++i) {
    const ShellWord& w = words[i];
    if (!w.known) continue;
    const std::string& t = w.text;
    if (t == "--" || t == stop) break;
    for (std::string_view n : names) {
      if (t == n && i + 1 < words.size()) {
        out.push_back(words[++i]);
        break;
      }
      if (t.size() > n.size() && t.starts_with(n) && t[n.size()] == '=') {
        out.push_back({t.substr(n.size() + 1), true, true});
        break;
      }
    }
  }
  return out;
}

std::vector<ShellWord> go_written(const std::vector<ShellWord>& words) {
  // Only "go build" and "go test". The scan stops at -args, so the words after it, passed to the
  // test binary, are not read. "go build -o bin ./cmd" gives "bin".
  if (words.size() < 2 || !words[1].known) return {};
  if (words[1].text != "build" && words[1].text != "test") return {};
  return option_folders(words, 2, {"-o", "--o"}, "-args");
}

// --- npm

std::vector<ShellWord> npm_written(const std::vector<ShellWord>& words) {
  // Its own grammar for the options read here, walked from word 1. resolved_subcommand still finds
  // the subcommand with npm's full global grammar.
  static const ProgramGrammar g = {{
      {"C", "prefix", R::folder},
      {"", "userconfig", R::writes},
      {"", "pack-destination", R::value},
      {"L", "location", R::value},
      {"gw", "global workspace", R::flag},
  }};
  std::vector<ShellWord> out;
  std::optional<std::pair<size_t, std::string>> sub = resolved_subcommand(words);
  if (!sub) return out;
  // Operands are the read words past the subcommand's index, so options are seen anywhere in the
  // command.
  std::vector<ReadWord> read = walk_words(g, words, 1);
  std::vector<const ShellWord*> ops;
  for (const auto& r : read)
    if (r.kind != ReadWord::Kind::option && r.at > sub->first) ops.push_back(r.word);
  std::optional<ShellWord> base;
  for (auto& f : option_values(read, R::folder)) base = f;
  auto verb_is = [&](std::initializer_list<std::string_view> verbs) {
    if (ops.empty()) return false;
    if (!ops[0]->known) return true;
    for (auto v : verbs)
      if (ops[0]->text == v) return true;
    return false;
  };
  if ((sub->second == "config" && verb_is({"set", "delete", "rm", "edit", "fix"})) || sub->second == "set") {
    // `location` starts as "user". -L/--location sets it, and an unknown value empties it, which
    // gives an unknown target. --global overrides both, and a --userconfig value replaces the
    // default file. "npm config set x y --location=project -C app" writes "app/.npmrc"; "npm set x
    // y" writes the home .npmrc.
    std::string location = "user";
    for (const auto& r : read)
      if (r.kind == ReadWord::Kind::option && (r.letter == 'L' || r.name == "location") && r.value)
        location = r.value->known ? r.value->text : "";
    if (has_option(read, 'g', "global")) location = "global";
    std::vector<ShellWord> user = option_values(read, R::writes);
    if (!user.empty()) out = user;
    else if (location == "project") out.push_back({".npmrc", true, true});
    else if (location == "user") out.push_back(home_word(".npmrc"));
    else out.push_back(unknown_word());  // the global configuration, beside node
    if (location == "project") relative_to(out, base);
  } else if (sub->second == "pkg" && verb_is({"set", "delete", "fix"})) {
    out.push_back({"package.json", true, true});
    relative_to(out, base);
  } else if (sub->second != "config" && sub->second != "pkg") {
    // Other subcommands write the -C/--prefix folder unless they only look. Without that folder,
    // only pack's --pack-destination is listed. "npm --prefix app install" writes "app".
    if (sub->second == "pack")
      for (const auto& r : read)
        if (r.kind == ReadWord::Kind::option && r.name == "pack-destination" && r.value) out.push_back(*r.value);
    // What it installs, builds or changes lands in the prefix's folder;
    // commands that only look leave it as it is.
    static constexpr std::string_view kLooks[] = {"ls",     "list",  "ll",   "la",      "view", "v",     "info",
                                                  "show",   "outdated", "explain", "why", "help", "search", "root",
                                                  "prefix", "bin",   "query", "fund",   "ping", "whoami"};
    bool looks = std::find(std::begin(kLooks), std::end(kLooks), sub->second) != std::end(kLooks);
    if (base && !looks) out.push_back(base->known ? *base : unknown_word());
  }
  return out;
}

// --- tar

std::vector<ShellWord> tar_written(const std::vector<ShellWord>& words) {
  static const ProgramGrammar g = {{
      {"f", "file", R::writes},
      {"C", "directory", R::folder},
      {"TXKgLNbVH",
       "files-from exclude-from starting-file listed-incremental tape-length newer after-date blocking-factor "
       "label format exclude transform xform owner group mode mtime suffix",
       R::value},
      {"crAuxtd", "create append update concatenate catenate extract get list diff compare", R::flag},
  }};
  std::vector<ShellWord> archives, folders;
  bool create = false, extract = false, unknown = false;
  size_t from = 1;
  // The old form: the first word's letters, each value letter taking the
  // next word in turn ("tar cf x.tar .").
  if (words.size() > 1 && words[1].known && !words[1].text.empty() && words[1].text[0] != '-') {
    // "tar cf x.tar ." marks creating and takes "x.tar" as the archive. Each value letter uses the
    // next word in turn, whether or not one is there, and the walk then starts after those words
    // (at 3 here). "tar xCf dir a.tar" takes "dir" for C and "a.tar" for f.
    size_t next = 2;
    for (char c : words[1].text) {
      create = create || c == 'c' || c == 'r' || c == 'u' || c == 'A';
      extract = extract || c == 'x';
      if (std::string_view("fCTXKgLNbVH").find(c) == std::string_view::npos) continue;
      if (next < words.size()) {
        if (c == 'f') archives.push_back(words[next]);
        if (c == 'C') folders.push_back(words[next]);
      }
      ++next;
    }
    from = next;
  }
  std::vector<ReadWord> read = walk_words(g, words, from);
  for (const auto& r : read) {
    if (r.kind == ReadWord::Kind::unknown) unknown = true;
    if (r.kind != ReadWord::Kind::option) continue;
    // The letters c, r, A and u, or their long names, create; x, --extract and --get extract.
    create = create || std::string_view("crAu").find(r.letter ? r.letter : ' ') != std::string_view::npos ||
             r.name == "create" || r.name == "append" || r.name == "update" || r.name == "concatenate" ||
             r.name == "catenate";
    extract = extract || r.letter == 'x' || r.name == "extract" || r.name == "get";
    if (r.role == R::writes && r.value) archives.push_back(*r.value);
    if (r.role == R::folder && r.value) folders.push_back(*r.value);
  }
  std::vector<ShellWord> out;
  // Archives count only when creating or when an unknown word leaves the mode unclear, and "-"
  // never counts. Listing with t writes nothing.
  if (create || unknown)
    for (auto& a : archives)
      if (!a.known || a.text != "-") out.push_back(a);
  // Extracting writes the -C folders, else the current folder: "tar xf a.tar" writes ".".
  if (extract || unknown) {
    for (auto& f : folders) out.push_back(f);
    if (folders.empty()) out.push_back({".", true, true});
  }
  return out;
}

// --- sqlite3

// The quoted text at `at` of `sql` ('…' or "…"); nothing when none.
std::optional<std::string> sql_quoted(std::string_view sql, size_t& at) {
  while (at < sql.size() && (sql[at] == ' ' || sql[at] == '\t' || sql[at] == '\n' || sql[at] == '(')) ++at;
  // Spaces, tabs, newlines and '(' before the quote are skipped, so writefile('x') is read. A
  // doubled quote is one quote ('a''b' is a'b). On success `at` moves past the closing quote; an
  // unclosed text gives nothing.
  if (at >= sql.size() || (sql[at] != '\'' && sql[at] != '"')) return std::nullopt;
  char q = sql[at];
  std::string out;
  for (size_t i = at + 1; i < sql.size(); ++i) {
    if (sql[i] == q) {
      if (i + 1 < sql.size() && sql[i + 1] == q) {
        out += q;
        ++i;
        continue;
      }
      at = i + 1;
      return out;
    }
    out += sql[i];
  }
  return std::nullopt;
}

// The files SQL and dot-commands name to write: VACUUM INTO, ATTACH,
// writefile(), .output, .once, .save, .backup; a name not given as a
// plain quoted text is unknown.
void sql_written(std::string_view text, std::vector<ShellWord>& out) {
  std::string l = utf8::ascii_lower(text);
  if (l.starts_with(".")) {
    // A dot-command writes to its last word, with one pair of matching quotes taken off. With no
    // word after the command it writes nothing.
    std::vector<std::string> parts;
    for (auto& p : split_on(text, ' '))
      if (!p.empty()) parts.push_back(p);
    std::string cmd = utf8::ascii_lower(parts[0]);
    for (std::string_view c : {".output", ".once", ".save", ".backup", ".excel"}) {
      if (cmd != c) continue;
      if (parts.size() < 2) return;
      std::string last = parts.back();
      if (last.size() >= 2 && (last[0] == '\'' || last[0] == '"') && last.back() == last[0])
        last = last.substr(1, last.size() - 2);
      if (last.starts_with("|")) return;  // a pipe: code, judged with the program's spelled words
      out.push_back({last, true, true});
    }
    return;
  }
  for (std::string_view key : {"into", "attach", "writefile"}) {
    // Each whole-word match counts: no letter, digit or '_' may touch it. INTO counts only with
    // "vacuum" earlier in the text, so INSERT INTO alone writes nothing, and ATTACH may be
    // followed by DATABASE. "ATTACH DATABASE 'x.db' AS x" writes "x.db"; an unquoted name gives an
    // unknown target.
    for (size_t pos = l.find(key); pos != std::string::npos; pos = l.find(key, pos + 1)) {
      size_t at = pos + key.size();
      auto name_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
      if ((pos > 0 && name_char(l[pos - 1])) || (at < l.size() && name_char(l[at]))) continue;
      if (key == "attach") {
        size_t k = at;
        while (k < l.size() && (l[k] == ' ' || l[k] == '\t' || l[k] == '\n')) ++k;
        if (l.compare(k, 8, "database") == 0) at = k + 8;
      }
      if (key == "into" && l.substr(0, pos).find("vacuum") == std::string::npos) continue;
      if (auto name = sql_quoted(text, at)) out.push_back({*name, true, true});
      else out.push_back(unknown_word());
    }
  }
}

std::vector<ShellWord> sqlite_written(const std::vector<ShellWord>& words) {
  // The first word that is not an option is the database. It is written unless -readonly came
  // before it, it is ":memory:" or it is empty, and every later word is SQL or a dot-command.
  // Options take one or two dashes; those that take a value use up the next word, and -cmd's value
  // is read as SQL too. An unknown word gives an unknown target.
  std::vector<ShellWord> out;
  bool database = false, readonly = false;
  for (size_t i = 1; i < words.size(); ++i) {
    const ShellWord& w = words[i];
    if (!w.known) {
      out.push_back(unknown_word());
      continue;
    }
    std::string_view t = w.text;
    if (t.size() > 1 && t[0] == '-') {
      std::string_view name = t.substr(t[1] == '-' ? 2 : 1);
      if (name == "readonly") readonly = true;
      if (sqlite3_option_takes_value(name)) {
        if (i + 1 < words.size() && name == "cmd") sql_written(words[i + 1].text, out);
        ++i;
      }
      continue;
    }
    if (!database) {
      database = true;
      if (!readonly && t != ":memory:" && !t.empty()) out.push_back(w);
      continue;
    }
    sql_written(t, out);
  }
  return out;
}

// --- cmake -E

std::vector<ShellWord> cmake_written(const std::vector<ShellWord>& words) {
  // The build folder it configures or builds (-B DIR, --build DIR), and
  // where --install installs: its --prefix, else the prefix the build
  // folder keeps.
  std::vector<ShellWord> out = option_folders(words, 1, {"-B", "--build"});
  // The attached form "-Bbuild" is caught by the scan below, which stops at -E.
  bool install = false;
  for (size_t i = 1; i < words.size(); ++i) {
    const ShellWord& w = words[i];
    if (!w.known) continue;
    if (w.text == "-E") break;
    if (w.text.size() > 2 && w.text.starts_with("-B")) out.push_back({w.text.substr(2), true, true});
    install = install || w.text == "--install";
  }
  // With --install and no --prefix, the target is the prefix the build folder keeps, which the
  // words do not give: an unknown target.
  if (install) {
    std::vector<ShellWord> prefix = option_folders(words, 1, {"--prefix"});
    if (prefix.empty()) out.push_back(unknown_word());
    for (auto& p : prefix) out.push_back(std::move(p));
  }
  // In command mode the word after -E is the command, and the later words that do not start with a
  // dash are its operands. An unknown command gives an unknown target.
  size_t e = 1;
  while (e < words.size() && !(words[e].known && words[e].text == "-E")) ++e;
  if (e + 1 >= words.size()) return out;
  if (!words[e + 1].known) {
    out.push_back(unknown_word());
    return out;
  }
  const std::string& cmd = words[e + 1].text;
  // Copies, renames and links write their last operand ("copy a b dest/" writes "dest/");
  // make_directory, touch and the removals write every operand.
  std::vector<const ShellWord*> ops;
  for (size_t i = e + 2; i < words.size(); ++i)
    if (!words[i].known || !words[i].text.starts_with("-")) ops.push_back(&words[i]);
  for (std::string_view c : {"copy", "copy_if_different", "copy_directory", "copy_directory_if_different", "rename",
                             "create_symlink", "create_hardlink"})
    if (cmd == c && !ops.empty()) out.push_back(*ops.back());
  for (std::string_view c : {"make_directory", "touch", "touch_nocreate", "remove", "rm", "remove_directory"})
    if (cmd == c)
      for (const ShellWord* op : ops) out.push_back(*op);
  // "tar cf out.tar src" writes "out.tar": "cf" has no dash, so it is the first operand.
  if (cmd == "tar" && ops.size() >= 2) out.push_back(*ops[1]);  // "tar cf ARCHIVE FILES"
  return out;
}

// --- sed and awk scripts

// The files "sed -i" rewrites: every operand after the script, when an
// option asks for editing in place (-i, -iSUFFIX, --in-place[=SUFFIX], or
// the letter inside a cluster: -Ei, -ni; "-ie" is -i with the suffix "e").
std::vector<ShellWord> sed_in_place_files(const std::vector<ShellWord>& words) {
  // sed_grammar reads the options, and every word that is not one is an operand. Without -e or -f
  // the first operand is the script: "sed -i s/a/b/ f1 f2" rewrites f1 and f2, and "sed -i -e
  // s/a/b/ f" rewrites f.
  bool in_place = false, script_given = false;
  std::vector<const ShellWord*> operands;
  for (const ReadWord& r : walk_words(sed_grammar(), words, 1)) {
    if (r.kind != ReadWord::Kind::option) {
      operands.push_back(r.word);
      continue;
    }
    in_place = in_place || r.letter == 'i' || r.name == "in-place";
    script_given = script_given || r.letter == 'e' || r.letter == 'f' || r.name == "expression" || r.name == "file";
  }
  std::vector<ShellWord> out;
  if (!in_place) return out;
  for (size_t k = script_given ? 0 : 1; k < operands.size(); ++k) out.push_back(*operands[k]);
  return out;
}

// For sed the in-place files come first. Each script given by a known word then adds what its own
// commands write, as the effects readers find them, plus an unknown marker when they cannot tell.
std::vector<ShellWord> script_written(std::string_view program, const std::vector<ShellWord>& words) {
  bool sed = program == "sed";
  ScriptWords sw = sed ? sed_script_words(words) : awk_program_words(words);
  std::vector<ShellWord> out;
  if (sed) out = sed_in_place_files(words);
  for (const auto& script : sw.scripts) {
    if (!words[script.at].known) continue;  // judged as code the line does not show
    ScriptEffects e = sed ? sed_script_effects(script.text) : awk_program_effects(script.text);
    for (auto& f : e.written) out.push_back({std::move(f), true, true});
    if (e.writes_unknown) out.push_back(unknown_word());
  }
  return out;
}

}  // namespace

// A static empty grammar keeps the returned reference valid for entries not in the table.
const ProgramGrammar& writer_grammar(std::string_view entry) {
  static const ProgramGrammar none;
  const Writer* w = find_writer(entry);
  return w ? w->grammar : none;
}

// The dedicated readers are tried first and return at once; the compressor reader returns only
// when the program is one. A program on no list writes nothing.
std::vector<ShellWord> written_by(std::string_view program, const std::vector<ShellWord>& words) {
  if (program == "git") return git_written(words);
  if (program == "npm") return npm_written(words);
  if (program == "tar" || program == "gtar" || program == "bsdtar") return tar_written(words);
  if (program == "sqlite3" || program == "sqlite") return sqlite_written(words);
  if (program == "cmake") return cmake_written(words);
  if (program == "sed" || is_awk(program)) return script_written(program, words);
  if (auto c = compressor_written(program, words)) return std::move(*c);
  if (program == "gcc" || program == "g++" || program == "cc" || program == "c++" || program == "clang" ||
      program == "clang++")
    return cc_written(words);
  if (program == "javac") return option_folders(words, 1, {"-d", "-s", "-h"});
  if (program == "cargo") return option_folders(words, 1, {"--target-dir", "--root"});
  if (program == "go") return go_written(words);
  std::vector<ShellWord> out;
  if (const Writer* w = find_writer(program)) out = table_written(*w, words, 1);
  // rsync's target is the last word that is unknown or not an option; a lone "-" counts as an
  // operand.
  if (program == "rsync") {
    // The destination is the last operand.
    for (size_t i = words.size(); i-- > 1;)
      if (!words[i].known || words[i].text.size() < 2 || words[i].text[0] != '-') {
        out.push_back(words[i]);
        break;
      }
  } else if (program == "find") {
    // Its actions that print into a file.
    for (size_t i = 1; i + 1 < words.size(); ++i)
      if (words[i].known && (words[i].text == "-fprint" || words[i].text == "-fprint0" ||
                             words[i].text == "-fprintf" || words[i].text == "-fls"))
        out.push_back(words[++i]);
  } else if (program == "curl") {
    // A write-out format writing into a file ("%output{FILE}", "%output{>>FILE}"),
    // or one read from a file, which may.
    for (const auto& r : walk_words(find_writer("curl")->grammar, words, 1)) {
      // Only -w/--write-out values count. An unknown value, or one starting with "@" (read from a
      // file), gives an unknown target.
      if (r.kind != ReadWord::Kind::option || !r.value || (r.letter != 'w' && r.name != "write-out")) continue;
      const ShellWord& v = *r.value;
      if (!v.known || v.text.starts_with("@")) {
        out.push_back(unknown_word());
        continue;
      }
      // Each "%output{" adds the text up to the next '}', or to the end when there is none, with a
      // leading ">>" dropped: "%output{>>log.txt}" gives "log.txt".
      for (size_t at = v.text.find("%output{"); at != std::string::npos; at = v.text.find("%output{", at + 1)) {
        size_t start = at + 8, end = v.text.find('}', start);
        std::string file = v.text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (file.starts_with(">>")) file.erase(0, 2);
        out.push_back({file, true, true});
      }
    }
  } else if (program == "dd") {
    // dd takes KEY=VALUE operands. An unknown word may be of=, so it is listed, and "of=out.img"
    // gives "out.img".
    for (size_t i = 1; i < words.size(); ++i)
      if (!words[i].known) out.push_back(words[i]);
      else if (words[i].text.starts_with("of=")) out.push_back({words[i].text.substr(3), true, true});
  }
  return out;
}

// True when any option read from `at` on writes or runs something, as the entry's table row marks
// it, for example "sort -o out" or "sort --compress-program=gzip". False for entries not in the
// table.
bool writer_option_used(std::string_view entry, const std::vector<ShellWord>& words, size_t at) {
  const Writer* w = find_writer(entry);
  if (!w) return false;
  for (const auto& r : walk_words(w->grammar, words, at))
    if (r.kind == ReadWord::Kind::option && (r.role == R::writes || r.role == R::runs)) return true;
  return false;
}

}  // namespace kiv
