#include "trust/danger.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>

#include "base/paths.h"
#include "base/text.h"
#include "git/config.h"
#include "trust/git_revisions.h"
#include "trust/glob_expansion.h"
#include "trust/grep_reach.h"
#include "trust/jq_filter.h"
#include "trust/paths.h"
#include "trust/program_grammar.h"
#include "trust/readonly_options.h"
#include "trust/safe_list.h"
#include "trust/script_args.h"
#include "trust/spelled_words.h"
#include "trust/spellings.h"
#include "trust/sh/nested_commands.h"

namespace kiv {

using sh::CommandSegment;
using sh::ShellWord;

namespace {

constexpr std::array<std::string_view, 34> kDangerousWords = {
    "rm",       "rmdir",    "dd",        "mkfs",      "shred",     "truncate",  "chmod",
    "chown",    "chgrp",    "kill",      "pkill",     "killall",   "sudo",      "su",
    "shutdown", "reboot",   "halt",      "launchctl", "systemctl", "crontab",   "git push",
    "git reset", "git clean", "git checkout --", "del", "erase",   "rd",        "format",
    "diskpart", "bcdedit",  "takeown",   "icacls",    "cacls",     "taskkill"};

std::string join(const std::vector<std::string>& words, size_t from) {
  std::string out;
  for (size_t i = from; i < words.size(); ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

// A word as the shell hands it to the program, as far as the text shows:
// quotes dropped, backslash escapes resolved.
std::string plain_word(std::string_view w) {
  std::string out;
  for (size_t i = 0; i < w.size(); ++i) {
    char c = w[i];
    if (c == '\'' || c == '"') continue;
    if (c == '\\' && i + 1 < w.size()) {
      out += w[++i];
      continue;
    }
    if (c == '\\') continue;
    out += c;
  }
  return out;
}

std::optional<std::string_view> dangerous_word_in(std::string_view text) {
  for (auto w : kDangerousWords)
    if (starts_with_word(text, w)) return w;
  return std::nullopt;
}

// The index of the git subcommand after git's global options at `at`.
size_t skip_git_options(const std::vector<std::string>& words, size_t at) {
  std::vector<ShellWord> git;
  for (size_t i = at; i < words.size(); ++i) git.push_back({words[i], true, true});
  return at + git_subcommand_index(git);
}

// Programs whose words the policy reads: the safe list, wrappers, shells,
// the programs with tables of dangerous options, and shell builtins.
bool is_known_program(std::string_view program) {
  if (on_safe_list(program)) return true;
  for (auto n : sh::known_program_names())
    if (n == program) return true;
  for (const auto& d : dangerous_options())
    if (d.entry.substr(0, d.entry.find(' ')) == program) return true;
  return sh::is_shell_builtin(program);
}

// The index of the first word of the command the wrapper at `at` runs;
// nothing when its options are not read here.
std::optional<size_t> skip_wrapper(const std::vector<std::string>& words, size_t at) {
  std::vector<ShellWord> rest;
  for (size_t i = at; i < words.size(); ++i) rest.push_back({words[i], true, true});
  auto start = sh::wrapped_command_at(rest);
  if (!start) return std::nullopt;
  return at + *start;
}

// Whether `word` is the long option `name` or an abbreviation of it (as
// getopt and git accept), with or without "=value".
bool is_long_option(std::string_view word, std::string_view name) {
  std::string_view opt = word.substr(0, word.find('='));
  return opt.size() >= 3 && opt.starts_with("--") && name.starts_with(opt);
}

// The number of leading words a bash rule spells out: a prefix rule its
// prefix's words, an exact rule every word.
size_t words_spelled_out(const Rule& r) {
  if (r.matcher.type != RuleMatcher::Type::Prefix) return SIZE_MAX;
  size_t n = 0;
  for (const auto& w : split_on(r.matcher.text, ' ')) n += !w.empty();
  return n;
}

// A sed script or awk program that runs commands or names files of its own,
// or is read from a file, a jq filter reaching beyond its inputs, and the
// words that tell make, pytest or npm what to run (or date and hostname to
// change the system), are covered only by a rule that spells them out.
bool script_not_covered(const CommandSegment& seg, const Rule& r) {
  std::string_view program = strip_dir(seg.words[0].text);
  size_t spelled = words_spelled_out(r);
  if (size_t last = last_word_to_spell_out(seg); last && last >= spelled) return true;
  if (program == "jq") {
    for (size_t i = std::max<size_t>(spelled, 1); i < seg.words.size(); ++i)
      if (seg.words[i].known && jq_filter_reaches_beyond(seg.words[i].text)) return true;
    return false;
  }
  bool sed = program == "sed";
  if (!sed && !is_awk(program)) return false;
  ScriptWords sw = sed ? sed_script_words(seg.words) : awk_program_words(seg.words);
  if (sw.unknown && spelled < seg.words.size()) return true;
  if (sw.from_file && sw.from_file >= spelled) return true;
  for (const auto& script : sw.scripts) {
    if (script.at < spelled) continue;
    if (!seg.words[script.at].known) return true;
    ScriptEffects e = sed ? sed_script_effects(script.text) : awk_program_effects(script.text);
    if (e.runs || e.files) return true;
  }
  return false;
}

// Whether some word of `text`, as the shell hands it over and without its
// folder, begins a dangerous word: the search below finds one only then.
bool may_hold_dangerous_word(std::string_view text) {
  static const auto firsts = [] {
    std::array<std::string_view, kDangerousWords.size()> out;
    for (size_t i = 0; i < out.size(); ++i) out[i] = kDangerousWords[i].substr(0, kDangerousWords[i].find(' '));
    return out;
  }();
  std::string plain;
  for (size_t start = 0;;) {
    size_t end = text.find(' ', start);
    plain = plain_word(text.substr(start, end == std::string_view::npos ? end : end - start));
    std::string_view name = strip_dir(plain);
    for (auto w : firsts)
      if (w == name) return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}


// Whether a git command starts a program or reaches beyond the project for
// what the repository configures, as the safe list reads it, or for a
// format that checks signatures (gpg, gpgsm or ssh-keygen).
bool git_runs_or_reaches(PolicyContext& ctx, const std::vector<ShellWord>& words, size_t from) {
  if (ctx.git_hold() != GitHold::none) return true;
  for (size_t i = from; i < words.size(); ++i)
    if (words[i].known && git_format_checks_signatures(words[i].text)) return true;
  return false;
}


// A plain word that begins with "~/" as sh reads it: HOME's path in its
// place, a known word. None for other words (quotes, escapes, a glob or an
// expansion after the tilde leave it unknown), or without an absolute HOME.
std::optional<ShellWord> at_home(const ShellWord& w) {
  if (w.known || !w.shown || !w.text.starts_with("~/")) return std::nullopt;
  for (unsigned char c : std::string_view(w.text).substr(2))
    if (!(std::isalnum(c) || c >= 0x80 || (c != 0 && std::strchr("._/-+@%,:=", c)))) return std::nullopt;
  std::optional<fs::path> home = home_dir();
  if (!home || home->empty() || home->string()[0] != '/') return std::nullopt;
  ShellWord out = w;
  out.text = home->string() + w.text.substr(1);
  out.known = true;
  return out;
}

// Whether a word from `at` on names a file a read rule or the user's
// secrets hold back, also among the matches of a glob. While there is any,
// an operand only known at run time may name one ("cat $(printf .env)"),
// unless the program takes its operands as texts.
bool names_held_back_file(PolicyContext& ctx, const CommandSegment& seg, size_t at) {
  bool held = has_read_rules(ctx.rules) || !ctx.secret_folders().empty();
  for (size_t i = at; i < seg.words.size(); ++i) {
    std::optional<ShellWord> home_word = at_home(seg.words[i]);
    const ShellWord& w = home_word ? *home_word : seg.words[i];
    if (held && !w.known && !w.shown) {
      if (!operands_are_texts(seg)) return true;
    } else if (held && !w.known) {
      std::vector<ShellWord> matches;
      if (!expand_glob(ctx, w, matches)) return true;
      for (const auto& m : matches)
        if (read_held_back(ctx, m)) return true;
    } else if (read_held_back(ctx, w)) {
      return true;
    }
  }
  return false;
}

// What "git grep" searches: its pathspecs, and the whole tree (".") when
// it names none or a word before "--" may be a revision rather than a path
// of the project.
std::vector<ShellWord> git_grep_roots(PolicyContext& ctx, const std::vector<ShellWord>& words, size_t at) {
  std::vector<ReadWord> read = walk_words(*grammar_of("git grep"), words, at);
  std::vector<ShellWord> roots;
  bool pattern = has_option(read, 'e', "regexp") || has_option(read, 'f', "file"), whole = false;
  for (const auto& r : read) {
    if (r.kind != ReadWord::Kind::operand) continue;  // words only known at run time are judged with the others
    if (!pattern) {
      pattern = true;
      continue;
    }
    if (!r.after_dashes && !readable_without_asking(ctx, *r.word)) whole = true;  // a revision
    roots.push_back(*r.word);
  }
  if (roots.empty() || whole) roots.push_back({".", true, true});
  return roots;
}

// Whether a search (rg, a recursive grep, git grep, a git read printing
// contents) may reach a file a read rule holds back: its roots read as the
// safe list reads them, "." when it names none. Words the reader cannot
// place count as roots, "." besides.
bool search_reaches_held_back(PolicyContext& ctx, const std::string& program, const std::vector<ShellWord>& words,
                              size_t at, const GitContent& content) {
  bool searches = program == "rg" || program == "git grep" || content.shown ||
                  (program == "grep" && grep_words_recurse(words, at));
  if (!searches) return false;
  if (program.starts_with("git ") && git_spellings_reach_denied(ctx, words, at, content.whole_tree)) return true;
  std::vector<ShellWord> roots;
  if (program == "git grep") {
    roots = git_grep_roots(ctx, words, at);
  } else if (auto read = program.starts_with("git ") ? std::nullopt : search_roots(program, words, at)) {
    roots = std::move(*read);
  } else {
    for (size_t i = at; i < words.size(); ++i)
      if (!words[i].known || words[i].text.empty() || words[i].text[0] != '-') roots.push_back(words[i]);
    if (!program.starts_with("git ") || roots.empty()) roots.push_back({".", true, true});
  }
  const SearchView view = search_view(program, words, at);
  for (const auto& root : roots)
    if (search_may_reach_denied(ctx, root, false, &view)) return true;
  return false;
}

// Whether a word from `at` on is an option of the program's table of
// options that write, delete, read outside the project or run a program.
bool has_table_option(const std::string& program, const std::vector<ShellWord>& words, size_t at) {
  for (const auto& d : dangerous_options()) {
    if (d.entry != program) continue;
    auto longs = split_on(d.longs, ' ');
    auto whole = split_on(d.words, ' ');
    for (size_t i = at; i < words.size(); ++i) {
      if (!words[i].known) return true;  // may turn into any option when the line runs
      const std::string& w = words[i].text;
      // "--" ends the options, not the words that act: find reads its
      // expression after it, git remote its subcommand.
      if (w == "--") {
        for (size_t k = i + 1; k < words.size(); ++k)
          for (const auto& x : whole)
            if (!x.empty() && (!words[k].known || words[k].text == x)) return true;
        break;
      }
      for (const auto& x : whole)
        if (!x.empty() && w == x) return true;
      for (const auto& l : longs)
        if (!l.empty() && w.starts_with("--") && is_long_option(w, "--" + l)) return true;
      if (w.size() > 1 && w[0] == '-' && w[1] != '-' && !d.shorts.empty() &&
          w.find_first_of(d.shorts, 1) != std::string::npos)
        return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string_view> dangerous_word(std::string_view text) {
  // A script npm runs, or writes for "npm run" to run.
  if (text.starts_with("npm ") || text.starts_with("npx ") || text.find("/npm ") != std::string_view::npos ||
      text.find("/npx ") != std::string_view::npos)
    if (auto segs = sh::split_bash_command(text, 1); segs && !segs->empty())
      for (const auto& act : spelled_acts(segs->front().words))
        if (act.runner && act.kind == SpelledAct::Kind::script)
          if (auto w = dangerous_word(act.script)) return w;
  if (!may_hold_dangerous_word(text)) return std::nullopt;
  if (auto w = dangerous_word_in(text)) return w;
  std::vector<std::string> words = split_on(text, ' ');
  for (auto& w : words) w = plain_word(w);
  size_t at = 0;
  for (int guard = 0; at < words.size() && guard < 64; ++guard) {
    words[at] = std::string(strip_dir(words[at]));
    if (auto w = dangerous_word_in(join(words, at))) return w;
    if (words[at] == "git") {
      // Global options in front of the subcommand: "git -P clean -fdx".
      size_t sub = skip_git_options(words, at);
      if (sub < words.size()) {
        std::string rest = "git " + join(words, sub);
        if (auto w = dangerous_word_in(rest)) return w;
      }
      return std::nullopt;
    }
    std::optional<size_t> next;
    if (sh::is_wrapper(words[at])) next = skip_wrapper(words, at);
    if (!next || *next <= at) {
      // A program not known here may run any of its words as a command
      // ("setarch x86_64 rm -rf x", "tmux new -d 'rm -rf x'"); so may a
      // wrapper whose options are not read here.
      if (!sh::is_wrapper(words[at]) && is_known_program(words[at])) return std::nullopt;
      for (size_t i = at + 1; i < words.size(); ++i) {
        std::vector<std::string> rest(words.begin() + static_cast<long>(i), words.end());
        rest[0] = std::string(strip_dir(rest[0]));
        if (auto w = dangerous_word_in(join(rest, 0))) return w;
        if (auto w = dangerous_word_in(rest[0])) return w;
      }
      return std::nullopt;
    }
    at = *next;
  }
  return std::nullopt;
}

size_t git_subcommand_at(const std::vector<ShellWord>& words) {
  size_t at = git_subcommand_index(words);
  return at < words.size() && words[at].known ? at : words.size();
}

bool has_dangerous_option(PolicyContext& ctx, const CommandSegment& seg, const Rule& r) {
  const auto& words = seg.words;
  if (words.empty() || !words[0].known) return false;
  if (script_not_covered(seg, r)) return true;
  std::string program(strip_dir(words[0].text));
  size_t at = 1;
  if (program == "git") {
    if (git_runs_or_reaches(ctx, words, 1)) return true;
    at = git_subcommand_at(words);
    if (at >= words.size()) return false;
    program += " " + words[at].text;
    ++at;
  }
  if (names_held_back_file(ctx, seg, at)) return true;
  GitContent content;
  if (program == "git diff" || program == "git log" || program == "git show") {
    content = git_content(std::string_view(program).substr(4), words, at);
    // Their paths stay inside the project as on the safe list (a path
    // outside makes git diff compare files outside any repository).
    for (const auto& p : git_word_targets(ctx, words, at, content.whole_tree).paths)
      if (!readable_without_asking(ctx, p)) return true;
  }
  if (search_reaches_held_back(ctx, program, words, at, content)) return true;
  return has_table_option(program, words, at);
}

bool searches_held_back(PolicyContext& ctx, const CommandSegment& seg) {
  const auto& words = seg.words;
  if (words.empty() || !words[0].known) return false;
  std::string program(strip_dir(words[0].text));
  size_t at = 1;
  GitContent content;
  if (program == "git") {
    at = git_subcommand_at(words);
    if (at >= words.size()) return false;
    program += " " + words[at].text;
    content = git_prints_content(words[at].text, words, at + 1);
    ++at;
  }
  return search_reaches_held_back(ctx, program, words, at, content);
}

}  // namespace kiv
