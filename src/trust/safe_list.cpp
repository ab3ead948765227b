#include "trust/safe_list.h"

#include <algorithm>
#include <array>
#include <optional>

#include "base/text.h"
#include "git/config.h"
#include "trust/git_revisions.h"
#include "trust/glob_expansion.h"
#include "trust/grep_reach.h"
#include "trust/jq_filter.h"
#include "trust/paths.h"
#include "trust/program_options.h"
#include "trust/readonly_options.h"

namespace kiv {

using sh::CommandSegment;
using sh::ShellWord;

namespace {

// A table entry read into a form that can be looked up.
struct OptionTable {
  std::array<int8_t, 128> shorts;  // -1: not allowed, else an Arg
  std::vector<std::pair<std::string, Arg>> longs;
};

Arg arg_of_mark(char c) {
  switch (c) {
    case ':':
    case '=': return Arg::value;
    case '@': return Arg::file;
    case '?': return Arg::optional;
    case '%': return Arg::two;
    case '&': return Arg::two_file;
    default: return Arg::none;
  }
}

bool is_mark(char c) { return c == ':' || c == '=' || c == '@' || c == '?' || c == '%' || c == '&'; }

const OptionTable& table_of(const ReadOnlyProgram& p) {
  static const std::vector<OptionTable> tables = [] {
    std::vector<OptionTable> v;
    for (const auto& prog : readonly_programs()) {
      OptionTable t;
      t.shorts.fill(-1);
      for (size_t i = 0; i < prog.shorts.size(); ++i) {
        char c = prog.shorts[i];
        Arg a = Arg::none;
        if (i + 1 < prog.shorts.size() && is_mark(prog.shorts[i + 1])) a = arg_of_mark(prog.shorts[++i]);
        t.shorts[static_cast<unsigned char>(c) & 127] = static_cast<int8_t>(a);
      }
      for (auto& name : split_on(prog.longs, ' ')) {
        if (name.empty()) continue;
        Arg a = Arg::none;
        if (is_mark(name.back())) {
          a = arg_of_mark(name.back());
          name.pop_back();
        }
        t.longs.emplace_back("--" + name, a);
      }
      v.push_back(std::move(t));
    }
    return v;
  }();
  return tables[static_cast<size_t>(&p - readonly_programs().data())];
}

// What a scan of a command's words found.
struct Scan {
  std::vector<ShellWord> files;  // values of options naming files it reads
  std::vector<ShellWord> operands;
  std::vector<std::pair<std::string, std::string>> options;  // full name, value
  std::vector<size_t> at;  // for each option, how many operands came before it
  void add(std::string name, std::string value) {
    at.push_back(operands.size());
    options.emplace_back(std::move(name), std::move(value));
  }
  // How many operands came before the first option named `a` or `b`.
  size_t operands_before(std::string_view a, std::string_view b = {}) const {
    for (size_t i = 0; i < options.size(); ++i)
      if (options[i].first == a || options[i].first == b) return at[i];
    return operands.size();
  }
  bool has(std::string_view name) const {
    for (const auto& o : options)
      if (o.first == name) return true;
    return false;
  }
  std::string_view value(std::string_view name) const {
    for (const auto& o : options)
      if (o.first == name) return o.second;
    return {};
  }
};

// Reads the options of a command's words against the program's table, one
// word at a time, into a Scan.
class WordScanner {
 public:
  WordScanner(const ReadOnlyProgram& p, const std::vector<ShellWord>& words, Scan& s)
      : p_(p), t_(table_of(p)), words_(words), s_(s) {}

  // False for an option or letter not in the table, a value missing or
  // only known at run time, and a word only known at run time where an
  // option may stand.
  bool scan(size_t first) {
    for (i_ = first; i_ < words_.size(); ++i_)
      if (!word(words_[i_])) return false;
    return true;
  }

 private:
  bool word(const ShellWord& w) {
    if (!w.known) {
      // It may turn into an option or several words when the line runs.
      if (p_.operands != Operands::texts) return false;
      s_.operands.push_back(w);
      return true;
    }
    const std::string& x = w.text;
    if (!options_ || x.size() < 2 || x[0] != '-') {
      if (options_ && p_.entry == "more" && !x.empty() && x[0] == '+') return true;
      s_.operands.push_back(w);
      return true;
    }
    if (x == "--") {
      options_ = false;
      s_.add("--", "");
      return true;
    }
    if (x[1] == '-') return long_option(x);
    if (p_.numeric && std::all_of(x.begin() + 1, x.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      s_.add("-NUM", x.substr(1));
      return true;
    }
    return short_cluster(x);
  }

  // "--name", "--name=value" or "--name value", the name resolved among
  // all the program's options as its parser does.
  bool long_option(const std::string& x) {
    size_t eq = x.find('=');
    std::optional<std::string> full = resolve_long_option(p_, x.substr(0, eq));
    const std::pair<std::string, Arg>* found = nullptr;
    for (const auto& l : t_.longs)
      if (full && l.first == *full) found = &l;
    if (!found) return false;
    std::optional<std::string> attached;
    if (eq != std::string::npos) {
      if (found->second == Arg::none) return false;
      attached = x.substr(eq + 1);
    }
    return take(found->second, found->first, attached);
  }

  // "-abc": letters up to the first that takes a value, which takes the
  // rest of the word or the next word.
  bool short_cluster(const std::string& x) {
    for (size_t k = 1; k < x.size(); ++k) {
      unsigned char c = static_cast<unsigned char>(x[k]);
      int8_t a = c < 128 ? t_.shorts[c] : -1;
      if (a < 0) return false;
      Arg arg = static_cast<Arg>(a);
      std::string name = std::string("-") + x[k];
      if (arg == Arg::none) {
        s_.add(name, "");
        continue;
      }
      std::optional<std::string> attached;
      if (k + 1 < x.size() || arg == Arg::optional) attached = x.substr(k + 1);
      return take(arg, name, attached);
    }
    return true;
  }

  // The value of the option at the current word.
  bool take(Arg a, std::string name, std::optional<std::string> attached) {
    if (a == Arg::two || a == Arg::two_file) {
      if (attached || i_ + 2 >= words_.size() || !words_[i_ + 1].known || !words_[i_ + 2].known) return false;
      if (a == Arg::two_file) s_.files.push_back(words_[i_ + 2]);
      s_.add(std::move(name), words_[i_ + 2].text);
      i_ += 2;
      return true;
    }
    std::string value;
    if (attached) {
      value = *attached;
    } else if (a == Arg::value || a == Arg::file) {
      if (i_ + 1 >= words_.size() || !words_[i_ + 1].known) return false;
      value = words_[++i_].text;
    }
    if (a == Arg::file) s_.files.push_back({value, true, true});
    s_.add(std::move(name), std::move(value));
    return true;
  }

  const ReadOnlyProgram& p_;
  const OptionTable& t_;
  const std::vector<ShellWord>& words_;
  Scan& s_;
  size_t i_ = 0;
  bool options_ = true;
};

bool scan_words(const ReadOnlyProgram& p, const std::vector<ShellWord>& words, size_t first, Scan& s) {
  return WordScanner(p, words, s).scan(first);
}

// The safe-list entry of a segment: the entry of the option tables whose
// words the segment starts with.
const ReadOnlyProgram* entry_of(const CommandSegment& seg) {
  static const std::vector<std::vector<std::string>> entries = [] {
    std::vector<std::vector<std::string>> v;
    for (const auto& p : readonly_programs()) v.push_back(split_on(p.entry, ' '));
    return v;
  }();
  for (size_t n = 0; n < entries.size(); ++n) {
    const auto& parts = entries[n];
    if (parts.size() > seg.words.size()) continue;
    bool ok = true;
    for (size_t i = 0; i < parts.size() && ok; ++i)
      ok = seg.words[i].known && seg.words[i].text == parts[i];
    if (ok) return &readonly_programs()[n];
  }
  return nullptr;
}

// One segment's judgement, and whether a read it refused was refused only
// because the file lies outside the project.
struct Judge {
  PolicyContext& ctx;
  bool outside = false;
  bool starts_program = false;  // refused for a program git would start
  bool secret = false;          // refused for a file of the user's secrets
  bool readable(const ShellWord& w) {
    ReadAccess a = read_access(ctx, w);
    outside = outside || a == ReadAccess::outside;
    secret = secret || a == ReadAccess::secret;
    return a == ReadAccess::readable;
  }
  bool all_readable(const std::vector<ShellWord>& words, size_t from = 0) {
    for (size_t i = from; i < words.size(); ++i)
      if (!readable(words[i])) return false;
    return true;
  }
};

// Whether every name a glob word of the segment stands for lies inside the
// project (also for programs that only print the names).
bool globs_stay_inside(Judge& j, const CommandSegment& seg) {
  for (const auto& w : seg.words) {
    if (w.known || !w.shown || w.text.find_first_of("*?[") == std::string::npos) continue;
    if (w.text.starts_with("$((") && w.text.find("))") == w.text.size() - 2) continue;  // arithmetic
    std::vector<ShellWord> names;
    if (!expand_glob(j.ctx, w, names)) return false;
    if (!j.all_readable(names)) return false;
  }
  return true;
}

// Whether a git read starts a program: one its configuration names, or a
// signature check its format asks for.
bool git_starts_program(PolicyContext& ctx, const Scan& s) {
  for (const auto& [name, value] : s.options)
    if ((name == "--format" || name == "--pretty") && git_format_checks_signatures(value)) return true;
  return ctx.git_hold() == GitHold::runs_program;
}

std::string absolute_in(PolicyContext& ctx, const std::string& path) {
  return !path.empty() && path[0] == '/' ? path : ctx.rules.project_root + "/" + path;
}

// Whether git's configuration keeps a git read from running unasked: the
// programs it names (a filter, a diff driver, an ssh command) would start
// too. Contained, they start confined like git.
bool git_programs_refused(Judge& j, const Scan& s) {
  if (!git_starts_program(j.ctx, s)) return false;
  if (!j.ctx.containment_counts) return j.starts_program = true;
  j.ctx.leaned_on_containment = true;
  return false;
}

// git branch: only its listing forms (an operand names a branch to create
// unless a listing option came first).
bool branch_allows(Judge& j, const Scan& s) {
  bool listing = s.has("--list") || s.has("-l") || s.has("--contains") || s.has("--no-contains") ||
                 s.has("--merged") || s.has("--no-merged") || s.has("--points-at");
  if (!s.operands.empty() && !listing) return false;
  return !j.ctx.dir_changed && !git_programs_refused(j, s);
}

// Listings and metadata stay inside the project too; without an operand
// most of them show the current directory.
bool paths_allow(Judge& j, std::string_view entry, const Scan& s) {
  if (entry.starts_with("git ")) {
    if (j.ctx.dir_changed || !j.all_readable(s.operands)) return false;
    return !git_programs_refused(j, s);
  }
  if (s.operands.empty() && entry != "df") return j.readable({".", true, true});
  return j.all_readable(s.operands);
}

// jq: a filter that reaches no further than its inputs, and input files
// inside the project.
bool filter_allows(Judge& j, const Scan& s) {
  PolicyContext& ctx = j.ctx;
  bool from_file = s.has("-f") || s.has("--from-file");
  if (from_file) {
    // The filter is read from the value of -f, or (as jq 1.6 reads -f)
    // from the first positional word when one comes before it.
    for (const auto& [name, value] : s.options)
      if ((name == "-f" || name == "--from-file") && jq_filter_file_reaches_beyond(absolute_in(ctx, value)))
        return false;
    if (s.operands_before("-f", "--from-file") > 0 &&
        jq_filter_file_reaches_beyond(absolute_in(ctx, s.operands[0].text)))
      return false;
  } else if (s.operands.empty() || !s.operands[0].shown || jq_filter_reaches_beyond(s.operands[0].text)) {
    return false;  // no filter, one only a glob gives, or one reaching beyond its inputs
  }
  // Every positional word before --args or --jsonargs is an input file.
  size_t end = s.operands_before("--args", "--jsonargs");
  for (size_t i = from_file ? 0 : 1; i < end; ++i)
    if (!j.readable(s.operands[i])) return false;
  return true;
}

// Whether an option of grep or rg gives the pattern (or lists files, which
// takes none): every operand is then a file or folder.
bool pattern_given(const Scan& s) {
  return s.has("-e") || s.has("-f") || s.has("--regexp") || s.has("--file") || s.has("--files") ||
         s.has("--type-list");
}

// grep, rg: a pattern (unless an option gives it), then files; a search
// below a folder must not reach a file a read rule holds back.
bool pattern_allows(Judge& j, const ReadOnlyProgram& prog, const std::vector<ShellWord>& words, size_t first,
                    const Scan& s) {
  bool given = pattern_given(s);
  size_t from = given ? 0 : 1;
  if (!given && (s.operands.empty() || !s.operands[0].shown)) return false;  // a pattern only a glob gives
  if (!j.all_readable(s.operands, from)) return false;
  bool recursive = prog.recursive || s.has("-r") || s.has("--recursive");
  for (const auto& [name, value] : s.options)
    recursive = recursive || ((name == "-d" || name == "--directories") && grep_directories_value_recurses(value));
  if (recursive) {
    // What the search leaves out of the folders it walks is not read.
    const SearchView view = search_view(prog.entry, words, first);
    if (from >= s.operands.size()) return !search_may_reach_denied(j.ctx, {".", true, true}, false, &view);
    for (size_t i = from; i < s.operands.size(); ++i)
      if (search_may_reach_denied(j.ctx, s.operands[i], false, &view)) return false;
  }
  return true;
}

// git diff, log, show: every spelling of a path in a revision or the index,
// confined like a file; outside a repository git diff reads the files it is
// given. A read that prints contents must not reach a file a read rule
// holds back.
bool git_read_allows(Judge& j, std::string_view entry, const std::vector<ShellWord>& words, size_t first,
                     const Scan& s) {
  PolicyContext& ctx = j.ctx;
  if (ctx.dir_changed) return false;
  size_t split = std::min(s.operands_before("--"), s.operands.size());
  GitReadTargets targets = git_read_targets(
      {s.operands.begin(), s.operands.begin() + static_cast<long>(split)},
      {s.operands.begin() + static_cast<long>(split), s.operands.end()}, ctx.rules.project_root,
      git_work_tree_top(ctx.rules.project_root));
  if (!j.all_readable(targets.paths)) return false;
  GitContent content = git_content(entry.substr(4), words, first);
  if (content.shown) {
    if ((targets.whole_tree || content.whole_tree) && search_may_reach_denied(ctx, {".", true, true}, true))
      return false;
    for (const auto& p : targets.paths)
      if (search_may_reach_denied(ctx, p, true)) return false;
  }
  return !git_programs_refused(j, s);
}

// Whether the scanned words of a listed program read only what may be read
// unasked.
bool operands_allow(Judge& j, const ReadOnlyProgram& prog, const std::vector<ShellWord>& words, size_t first,
                    const Scan& s) {
  std::string_view entry = prog.entry;
  switch (prog.operands) {
    case Operands::none:
    case Operands::exact: return s.operands.empty() && (prog.operands != Operands::exact || s.options.empty());
    case Operands::texts: return entry == "git branch" ? branch_allows(j, s) : true;
    case Operands::paths: return paths_allow(j, entry, s);
    case Operands::files: return j.all_readable(s.operands);
    case Operands::date:
      for (const auto& o : s.operands)
        if (o.text.empty() || o.text[0] != '+') return false;
      return true;
    case Operands::env:
      for (const auto& o : s.operands)
        if (o.text.empty() || o.text[0] == '=' || o.text.find('=') == std::string::npos) return false;
      return true;
    case Operands::filter: return filter_allows(j, s);
    case Operands::pattern: return pattern_allows(j, prog, words, first, s);
    case Operands::git: return git_read_allows(j, entry, words, first, s);
  }
  return false;
}

bool listed_segment_allows(Judge& j, const ReadOnlyProgram& prog, const CommandSegment& seg) {
  PolicyContext& ctx = j.ctx;
  std::string_view entry = prog.entry;
  // Files redirected into it must be readable like its own operands
  // (/dev/null gives nothing to read).
  for (const auto& in : seg.inputs)
    if (!(in.known && in.text == "/dev/null") && !j.readable(in)) return false;
  if (!globs_stay_inside(j, seg)) return false;
  if (entry == "echo" || entry == "printf") return true;

  size_t first = static_cast<size_t>(std::count(entry.begin(), entry.end(), ' ')) + 1;
  // Glob words become the names sh hands over.
  std::vector<ShellWord> words(seg.words.begin(), seg.words.begin() + static_cast<long>(first));
  for (size_t i = first; i < seg.words.size(); ++i) {
    const ShellWord& w = seg.words[i];
    if (w.known || !w.shown || prog.operands == Operands::texts || !expand_glob(ctx, w, words))
      words.push_back(w);
  }
  Scan s;
  if (!scan_words(prog, words, first, s)) return false;
  if (!j.all_readable(s.files)) return false;
  return operands_allow(j, prog, words, first, s);
}

}  // namespace

SafeListVerdict safe_list_verdict(PolicyContext& ctx, const CommandSegment& seg) {
  if (seg.statement || seg.hidden || seg.assignments || seg.writes) return SafeListVerdict::refused;
  const ReadOnlyProgram* prog = entry_of(seg);
  if (!prog) return SafeListVerdict::refused;
  // git reading another repository's folders, a work tree above the
  // project that is HOME's, or an object store or fetch reaching out.
  if (prog->entry.starts_with("git ") && ctx.git_hold() == GitHold::reaches_outside)
    return SafeListVerdict::repository_reaches;
  Judge j{ctx};
  if (listed_segment_allows(j, *prog, seg)) return SafeListVerdict::allowed;
  if (j.secret) return SafeListVerdict::reads_secret;
  if (j.outside) return SafeListVerdict::reads_outside;
  return j.starts_program ? SafeListVerdict::repository_runs : SafeListVerdict::refused;
}

std::optional<std::vector<ShellWord>> search_roots(std::string_view program, const std::vector<ShellWord>& words,
                                                   size_t first) {
  for (const auto& prog : readonly_programs()) {
    if (prog.entry != program || prog.operands != Operands::pattern) continue;
    Scan s;
    if (!scan_words(prog, words, first, s)) return std::nullopt;
    size_t from = pattern_given(s) ? 0 : 1;
    if (from >= s.operands.size()) return std::vector<ShellWord>{{".", true, true}};
    return std::vector<ShellWord>(s.operands.begin() + static_cast<long>(from), s.operands.end());
  }
  return std::nullopt;
}

bool operands_are_texts(const CommandSegment& seg) {
  const ReadOnlyProgram* prog = entry_of(seg);
  return prog && prog->operands == Operands::texts;
}

bool on_safe_list(std::string_view program) {
  for (const auto& p : readonly_programs())
    if (p.entry.substr(0, p.entry.find(' ')) == program) return true;
  return false;
}

}  // namespace kiv
