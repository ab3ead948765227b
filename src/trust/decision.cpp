#include "trust/decision.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <map>
#include <optional>

#include "base/utf8.h"
#include "trust/bash_split.h"
#include "trust/git_config.h"
#include "sandbox/sandbox.h"
#include "trust/readonly_options.h"

namespace kiv {

const char* const kDownloadReason =
    "下载并直接执行远程脚本默认拒绝(如 curl … | sh);请先下载查看再执行,或在 config.toml 显式 allow";

std::string_view verdict_name(Verdict v) {
  switch (v) {
    case Verdict::allow: return "allow";
    case Verdict::ask: return "ask";
    case Verdict::deny: return "deny";
  }
  return "ask";
}

namespace {

constexpr std::array<std::string_view, 34> kDangerousWords = {
    "rm",       "rmdir",    "dd",        "mkfs",      "shred",     "truncate",  "chmod",
    "chown",    "chgrp",    "kill",      "pkill",     "killall",   "sudo",      "su",
    "shutdown", "reboot",   "halt",      "launchctl", "systemctl", "crontab",   "git push",
    "git reset", "git clean", "git checkout --", "del", "erase",   "rd",        "format",
    "diskpart", "bcdedit",  "takeown",   "icacls",    "cacls",     "taskkill"};

constexpr std::array<std::string_view, 53> kSafeList = {
    "ls",         "pwd",        "cat",       "head",        "tail",          "wc",
    "file",       "stat",       "which",     "whoami",      "date",          "du",
    "df",         "echo",       "printf",    "env",         "printenv",      "uname",
    "grep",       "rg",         "tree",      "basename",    "dirname",       "realpath",
    "readlink",   "cut",        "nl",        "comm",        "jq",            "hostname",
    "id",         "groups",     "arch",      "uptime",      "locale",        "shasum",
    "sha256sum",  "md5",        "md5sum",    "cksum",       "dir",           "type",
    "where",      "findstr",    "more",      "ver",         "git status",    "git diff",
    "git log",    "git show",   "git branch", "git remote -v", "wc -l"};

// Equal to `word`, or `word` followed by one space.
bool starts_with_word(std::string_view text, std::string_view word) {
  return text == word || (text.size() > word.size() && text.substr(0, word.size()) == word &&
                          text[word.size()] == ' ');
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::vector<std::string> split_on(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = text.find(sep, start);
    out.emplace_back(text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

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

std::string_view strip_dir(std::string_view w) {
  size_t slash = w.rfind('/');
  return slash == std::string_view::npos ? w : w.substr(slash + 1);
}

// ---------------------------------------------------------------------------
// Dangerous words, also behind a path, an escape or a wrapper program.

struct Wrapper {
  std::string_view name;
  std::vector<std::string_view> with_value;  // options that take the next word
  bool skips_assignments = false;
  int positionals = 0;  // leading operands before the command (timeout's duration)
};

const std::vector<Wrapper>& wrappers() {
  static const std::vector<Wrapper> w = {
      {"env", {"-u", "-C", "-P", "--unset", "--chdir"}, true, 0},
      {"command", {}, false, 0},
      {"exec", {"-a"}, false, 0},
      {"nohup", {}, false, 0},
      {"nice", {"-n", "--adjustment"}, false, 0},
      {"time", {"-f", "-o", "--format", "--output"}, false, 0},
      {"timeout", {"-s", "-k", "--signal", "--kill-after"}, false, 1},
      {"xargs",
       {"-I", "-L", "-n", "-P", "-s", "-d", "-E", "-a", "--arg-file", "--delimiter", "--max-args",
        "--max-lines", "--max-procs", "--max-chars", "--process-slot-var"},
       false, 0},
      {"stdbuf", {"-i", "-o", "-e", "--input", "--output", "--error"}, false, 0},
  };
  return w;
}

// The index of the first word after the wrapper at `at` and its options,
// or nothing when that word is no wrapper.
std::optional<size_t> skip_wrapper(const std::vector<std::string>& words, size_t at) {
  const Wrapper* w = nullptr;
  for (const auto& c : wrappers())
    if (words[at] == c.name) w = &c;
  if (!w) return std::nullopt;
  size_t i = at + 1;
  int positionals = w->positionals;
  bool options = true;
  while (i < words.size()) {
    const std::string& word = words[i];
    if (options && word == "--") {
      options = false;
      ++i;
    } else if (options && word.size() > 1 && word[0] == '-') {
      bool takes = false;
      for (auto v : w->with_value) takes = takes || word == v;
      i += takes ? 2 : 1;
    } else if (w->skips_assignments && word.find('=') != std::string::npos) {
      ++i;
    } else if (positionals > 0) {
      --positionals;
      ++i;
    } else {
      break;
    }
  }
  return i;
}

std::optional<std::string_view> dangerous_word_in(std::string_view text) {
  for (auto w : kDangerousWords)
    if (starts_with_word(text, w)) return w;
  return std::nullopt;
}

// The index of the git subcommand after git's global options at `at`.
size_t skip_git_options(const std::vector<std::string>& words, size_t at) {
  size_t i = at + 1;
  while (i < words.size() && words[i].size() > 1 && words[i][0] == '-') {
    const std::string& w = words[i];
    bool takes = w == "-c" || w == "-C" || w == "--git-dir" || w == "--work-tree" ||
                 w == "--namespace" || w == "--config-env" || w == "--exec-path" ||
                 w == "--super-prefix" || w == "--list-cmds" || w == "--attr-source";
    i += takes ? 2 : 1;
  }
  return i;
}

bool is_known_program(std::string_view program);

std::optional<std::string_view> dangerous_word(std::string_view text) {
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
    auto next = skip_wrapper(words, at);
    if (!next) {
      // A program not known here may run any of its words as a command
      // ("setarch x86_64 rm -rf x", "tmux new -d 'rm -rf x'").
      if (is_known_program(words[at])) return std::nullopt;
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

// ---------------------------------------------------------------------------
// Paths.

std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  for (auto& c : split_on(path, '/')) {
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::string join_components(const std::vector<std::string>& parts, size_t from, bool absolute) {
  std::string out = absolute ? "/" : "";
  for (size_t i = from; i < parts.size(); ++i) {
    if (i > from) out += '/';
    out += parts[i];
  }
  if (out.empty()) return ".";
  return utf8::lossy(out);
}

std::string normalize(std::string_view path) {
  bool absolute = !path.empty() && path[0] == '/';
  return join_components(components(path), 0, absolute);
}

bool is_under(const std::vector<std::string>& path, const std::vector<std::string>& root) {
  if (path.size() < root.size()) return false;
  for (size_t i = 0; i < root.size(); ++i)
    if (path[i] != root[i]) return false;
  return true;
}

// The components of the real path of an absolute path: symbolic links are
// followed as far as the path exists, the missing rest is added as written.
// ".." is taken after the link before it was followed, as the system does
// ("link/.." is the parent of the link's target). Nothing for a link loop.
// With `start`, `path` is taken relative to the real path `start`.
std::optional<std::vector<std::string>> real_components(
    std::string_view path, const std::vector<std::string>* start = nullptr) {
  std::vector<std::string> pending = split_on(path, '/');
  std::reverse(pending.begin(), pending.end());
  std::vector<std::string> cur;
  if (start) cur = *start;
  bool missing = false;
  int links = 0;
  while (!pending.empty()) {
    std::string c = std::move(pending.back());
    pending.pop_back();
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (!cur.empty()) cur.pop_back();
      continue;
    }
    if (!missing) {
      std::string candidate;
      for (const auto& p : cur) candidate += "/" + p;
      candidate += "/" + c;
      struct stat st;
      if (::lstat(candidate.c_str(), &st) != 0) {
        missing = true;
      } else if (S_ISLNK(st.st_mode)) {
        if (++links > 40) return std::nullopt;
        std::string target(4096, '\0');
        ssize_t n = ::readlink(candidate.c_str(), target.data(), target.size());
        if (n < 0) return std::nullopt;
        target.resize(static_cast<size_t>(n));
        if (!target.empty() && target[0] == '/') cur.clear();
        auto parts = split_on(target, '/');
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_back(std::move(*it));
        continue;
      }
    }
    cur.push_back(std::move(c));
  }
  return cur;
}

// .git anywhere, .kiv and kiv.toml at the top of the project. Letter case is
// ignored: on a file system that ignores it, .GIT/config is the same file.
bool is_protected(const std::vector<std::string>& path, const std::vector<std::string>& root) {
  if (path.size() == root.size()) return false;
  for (size_t i = root.size(); i < path.size(); ++i)
    if (utf8::ascii_lower(path[i]) == ".git") return true;
  if (utf8::ascii_lower(path[root.size()]) == ".kiv") return true;
  return path.size() == root.size() + 1 && utf8::ascii_lower(path[root.size()]) == "kiv.toml";
}

// A file target in the forms rules are matched against. Every form is
// normalised: "." and ".." are gone, and the real forms follow symbolic links.
struct PathForms {
  std::vector<std::string> real;     // the file that will be opened
  std::vector<std::string> lexical;  // the path as written, normalised
  bool inside = false;
  bool protected_path = false;
};

// The real path of the project root, kept while one command line is judged:
// a line names many files of the same project.
struct RealRootCache {
  const std::string* root = nullptr;
  bool resolved = false;
  std::optional<std::vector<std::string>> real;
};
RealRootCache* g_real_root = nullptr;

class RealRootScope {
 public:
  explicit RealRootScope(const std::string& root) {
    cache_.root = &root;
    g_real_root = &cache_;
  }
  ~RealRootScope() { g_real_root = nullptr; }
  RealRootScope(const RealRootScope&) = delete;
  RealRootScope& operator=(const RealRootScope&) = delete;

 private:
  RealRootCache cache_;
};

std::optional<std::vector<std::string>> real_root_of(const std::string& root) {
  if (!g_real_root || *g_real_root->root != root) return real_components(root);
  if (!g_real_root->resolved) {
    g_real_root->real = real_components(root);
    g_real_root->resolved = true;
  }
  return g_real_root->real;
}

PathForms path_forms(const RuleSet& rules, std::string_view target) {
  PathForms f;
  std::string joined;
  if (!target.empty() && target[0] == '/')
    joined = std::string(target);
  else if (target.empty() || rules.project_root.empty())
    joined = target.empty() ? rules.project_root : std::string(target);
  else
    joined = rules.project_root + "/" + std::string(target);
  bool absolute = !joined.empty() && joined[0] == '/';
  auto lex = components(joined);
  auto root = components(rules.project_root);
  bool root_absolute = !rules.project_root.empty() && rules.project_root[0] == '/';
  f.lexical.push_back(join_components(lex, 0, absolute));
  bool lex_inside = absolute == root_absolute && is_under(lex, root);
  if (lex_inside) {
    f.lexical.push_back(join_components(lex, root.size(), false));
    f.protected_path = is_protected(lex, root);
  }
  if (!absolute) {
    // No project directory to resolve against: only the written path is known.
    f.real = f.lexical;
    f.inside = lex_inside;
    return f;
  }
  auto real_root = real_root_of(rules.project_root);
  // A relative target is resolved from the project's real path: the same
  // walk as for the joined path, without resolving the root again.
  bool relative = target.empty() || target[0] != '/';
  auto real = relative && real_root ? real_components(target, &*real_root) : real_components(joined);
  if (!real) return f;  // a link loop: no file will be opened
  f.real.push_back(join_components(*real, 0, true));
  if (real_root && is_under(*real, *real_root)) {
    std::string rel = join_components(*real, real_root->size(), false);
    f.real.push_back(rel);
    if (root_absolute) f.real.push_back(rel == "." ? normalize(rules.project_root)
                                                   : normalize(rules.project_root) + "/" + rel);
    f.inside = lex_inside;
    f.protected_path = f.protected_path || is_protected(*real, *real_root);
  }
  return f;
}

PermissionDecision make(Verdict v, std::string reason) {
  PermissionDecision d;
  d.verdict = v;
  d.reason = std::move(reason);
  return d;
}

const Rule* first_match(const std::vector<Rule>& list, ActionKind kind,
                        const std::vector<std::string>& a, const std::vector<std::string>& b = {}) {
  for (const auto& r : list) {
    for (const auto& t : a)
      if (rule_matches(r, kind, t)) return &r;
    for (const auto& t : b)
      if (rule_matches(r, kind, t)) return &r;
  }
  return nullptr;
}

// Deny and ask rules catch every form of the path; allow and session rules
// only the file that will really be opened.
std::optional<PermissionDecision> match_path_rules(const RuleSet& rules, ActionKind kind,
                                                   const PathForms& f) {
  if (const Rule* r = first_match(rules.deny, kind, f.real, f.lexical))
    return make(Verdict::deny, "命中 deny 规则 " + r->spec);
  if (const Rule* r = first_match(rules.ask, kind, f.real, f.lexical))
    return make(Verdict::ask, "命中 ask 规则 " + r->spec);
  if (const Rule* r = first_match(rules.allow, kind, f.real))
    return make(Verdict::allow, "命中 allow 规则 " + r->spec);
  if (const Rule* r = first_match(rules.session_allow, kind, f.real))
    return make(Verdict::allow, "命中 allow 规则 " + r->spec);
  return std::nullopt;
}

PermissionDecision contained(PermissionDecision d) {
  d.contained = true;
  return d;
}

PermissionDecision decide_path(const RuleSet& rules, ActionKind kind, std::string_view target) {
  PathForms f = path_forms(rules, target);
  if (auto d = match_path_rules(rules, kind, f)) return std::move(*d);
  if (rules.mode == PermissionMode::yolo) return make(Verdict::allow, "yolo 模式放行");
  if (kind == ActionKind::read)
    return f.inside ? contained(make(Verdict::allow, "项目内读取")) : make(Verdict::ask, "项目外读取,询问");
  if (!f.inside) return make(Verdict::ask, "项目外编辑,询问");
  // Writing the repository's hooks or configuration, or the project's own
  // policy file, amounts to running commands: keep asking for those.
  if (rules.mode == PermissionMode::accept_edits && !f.protected_path)
    return contained(make(Verdict::allow, "acceptEdits:项目内编辑放行"));
  return make(Verdict::ask, "项目内编辑,默认询问");
}

// Whether a file named on a command line may be read without asking: known
// when the line is written, inside the project by the test read_file passes,
// and matched by no read deny or ask rule.
bool readable_without_asking(const RuleSet& rules, const ShellWord& w, bool dir_changed) {
  if (!w.known || w.text.empty()) return false;
  if (w.text == "-") return true;  // standard input
  if (dir_changed && w.text[0] != '/') return false;
  PathForms f = path_forms(rules, w.text);
  if (first_match(rules.deny, ActionKind::read, f.real, f.lexical)) return false;
  if (first_match(rules.ask, ActionKind::read, f.real, f.lexical)) return false;
  return f.inside;
}

// ---------------------------------------------------------------------------
// The static safe list: only the options each program documents as
// reading, files read only inside the project.

// While a line is judged: whether lines of the safe list run contained, and
// whether a segment was allowed only because of that.
struct ContainmentState {
  bool counts = false;
  bool leaned = false;
};
ContainmentState g_containment;

// Whether git's configuration keeps a git read from running unasked: the
// programs it names (a filter, a diff driver, an ssh command) would start
// too. Contained, they start confined like git.
bool git_programs_refused(const RuleSet& rules) {
  if (!git_config_names_program(rules.project_root)) return false;
  if (!g_containment.counts) return true;
  g_containment.leaned = true;
  return false;
}

// Whether `word` is the long option `name` or an abbreviation of it (as
// getopt and git accept), with or without "=value".
bool is_long_option(std::string_view word, std::string_view name) {
  std::string_view opt = word.substr(0, word.find('='));
  return opt.size() >= 3 && starts_with(opt, "--") && starts_with(name, opt);
}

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

// Reads the options of `words` from `first` on against the program's
// table. False for an option or letter not in it, a value missing or only
// known at run time, and a word only known at run time where an option
// may stand.
bool scan_words(const ReadOnlyProgram& p, const std::vector<ShellWord>& words, size_t first, Scan& s) {
  const OptionTable& t = table_of(p);
  bool options = true;
  auto take = [&](size_t& i, Arg a, std::string name, std::optional<std::string> attached) {
    if (a == Arg::two || a == Arg::two_file) {
      if (attached || i + 2 >= words.size() || !words[i + 1].known || !words[i + 2].known) return false;
      if (a == Arg::two_file) s.files.push_back(words[i + 2]);
      s.options.emplace_back(std::move(name), words[i + 2].text);
      i += 2;
      return true;
    }
    std::string value;
    if (attached) {
      value = *attached;
    } else if (a == Arg::value || a == Arg::file) {
      if (i + 1 >= words.size() || !words[i + 1].known) return false;
      value = words[++i].text;
    }
    if (a == Arg::file) s.files.push_back({value, true, true});
    s.options.emplace_back(std::move(name), std::move(value));
    return true;
  };
  for (size_t i = first; i < words.size(); ++i) {
    const ShellWord& w = words[i];
    if (!w.known) {
      // It may turn into an option or several words when the line runs.
      if (p.operands != Operands::texts) return false;
      s.operands.push_back(w);
      continue;
    }
    const std::string& x = w.text;
    if (!options || x.size() < 2 || x[0] != '-') {
      if (options && p.entry == "more" && !x.empty() && x[0] == '+') continue;
      s.operands.push_back(w);
      continue;
    }
    if (x == "--") {
      options = false;
      s.options.emplace_back("--", "");
      continue;
    }
    if (x[1] == '-') {
      size_t eq = x.find('=');
      std::string name = x.substr(0, eq);
      const std::pair<std::string, Arg>* found = nullptr;
      for (const auto& l : t.longs)
        if (l.first == name) found = &l;
      if (!found && p.abbreviations && name.size() >= 3) {
        for (const auto& l : t.longs) {
          if (!starts_with(l.first, name)) continue;
          if (found) return false;  // ambiguous
          found = &l;
        }
      }
      if (!found) return false;
      Arg a = found->second;
      std::optional<std::string> attached;
      if (eq != std::string::npos) {
        if (a == Arg::none) return false;
        attached = x.substr(eq + 1);
      }
      if (!take(i, a, found->first, attached)) return false;
      continue;
    }
    if (p.numeric && std::all_of(x.begin() + 1, x.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      s.options.emplace_back("-NUM", x.substr(1));
      continue;
    }
    for (size_t k = 1; k < x.size(); ++k) {
      unsigned char c = static_cast<unsigned char>(x[k]);
      int8_t a = c < 128 ? t.shorts[c] : -1;
      if (a < 0) return false;
      Arg arg = static_cast<Arg>(a);
      std::string name = std::string("-") + x[k];
      if (arg == Arg::none) {
        s.options.emplace_back(name, "");
        continue;
      }
      std::optional<std::string> attached;
      if (k + 1 < x.size() || arg == Arg::optional) attached = x.substr(k + 1);
      if (!take(i, arg, name, attached)) return false;
      break;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Glob operands, expanded inside the project when the line is judged.

constexpr size_t kMaxGlobMatches = 10'000;

struct DirListing {
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t mtime = 0;
  std::vector<std::string> names;
};

// The names in a directory, kept while the directory stays unchanged.
const std::vector<std::string>* list_dir(const std::string& dir) {
  static std::map<std::string, DirListing> cache;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
  int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  auto it = cache.find(dir);
  if (it != cache.end() && it->second.dev == st.st_dev && it->second.ino == st.st_ino &&
      it->second.mtime == mtime)
    return &it->second.names;
  DirListing l{st.st_dev, st.st_ino, mtime, {}};
  DIR* d = ::opendir(dir.c_str());
  if (!d) return nullptr;
  while (dirent* e = ::readdir(d)) {
    if (l.names.size() > kMaxGlobMatches) break;
    l.names.emplace_back(e->d_name);
  }
  ::closedir(d);
  if (l.names.size() > kMaxGlobMatches) return nullptr;
  if (cache.size() > 512) cache.clear();
  return &cache.insert_or_assign(dir, std::move(l)).first->second.names;
}

// The words sh makes of a glob word: its matches, or the word itself when
// nothing matches. False when the word is not a plain glob of "*" and "?",
// when the matches pass the cap, or when a match would read as an option.
bool expand_glob(const RuleSet& rules, const ShellWord& w, bool dir_changed, std::vector<ShellWord>& out) {
  const std::string& pat = w.text;
  if (pat.empty() || pat.find_first_of("*?") == std::string::npos) return false;
  for (char c : pat)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("._/-+@%,:=*?", c))) return false;
  bool absolute = pat[0] == '/';
  if (!absolute && (dir_changed || rules.project_root.empty())) return false;
  std::vector<std::string> parts = split_on(pat, '/');
  std::vector<std::string> found{""};  // matches so far, relative to the start
  std::string base = absolute ? "" : rules.project_root;
  size_t visited = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& comp = parts[i];
    if (comp.empty() && i == 0 && absolute) continue;
    std::vector<std::string> next;
    for (const auto& f : found) {
      std::string prefix = f.empty() ? (absolute ? "/" : "") : f + "/";
      if (comp.find_first_of("*?") == std::string::npos) {
        next.push_back(prefix + comp);
        continue;
      }
      std::string dir = base + (base.empty() ? "" : "/") + (f.empty() ? "." : f);
      if (absolute) dir = f.empty() ? "/" : f;
      const auto* names = list_dir(dir);
      if (!names) continue;
      for (const auto& n : *names) {
        if (++visited > kMaxGlobMatches) return false;
        // dash matches "." and ".." with a leading ".": counted as matches.
        if ((n == "." || n == "..") && comp[0] != '.') continue;
        if (::fnmatch(comp.c_str(), n.c_str(), FNM_PERIOD) == 0) next.push_back(prefix + n);
      }
      if (next.size() > kMaxGlobMatches) return false;
    }
    found = std::move(next);
    if (found.empty()) break;
  }
  std::vector<ShellWord> matches;
  for (auto& f : found) {
    struct stat st;
    std::string full = absolute ? f : rules.project_root + "/" + f;
    if (::lstat(full.c_str(), &st) != 0) continue;
    if (f[0] == '-') return false;
    matches.push_back({std::move(f), true, true});
  }
  if (matches.empty()) matches.push_back({pat, true, true});  // sh passes the pattern on
  for (auto& m : matches) out.push_back(std::move(m));
  return true;
}

// ---------------------------------------------------------------------------
// Read rules and searches below a folder.

// The part of a glob pattern before its first special character.
std::string_view literal_prefix(std::string_view pattern) {
  size_t special = pattern.find_first_of("*?[{\\");
  return pattern.substr(0, special);
}

// Whether a read deny or ask rule may match a file at or below `root`.
bool search_may_reach_denied(const RuleSet& rules, const ShellWord& root, bool dir_changed) {
  bool any = false;
  for (const auto* list : {&rules.deny, &rules.ask})
    for (const auto& r : *list) any = any || r.kind == ActionKind::read;
  if (!any) return false;
  if (!root.known || (dir_changed && (root.text.empty() || root.text[0] != '/'))) return true;
  // A pattern beginning with a wildcard ("**/.env") matches below any folder.
  for (const auto* list : {&rules.deny, &rules.ask})
    for (const auto& r : *list)
      if (r.kind == ActionKind::read && r.matcher.glob && literal_prefix(r.matcher.glob->source()).empty())
        return true;
  PathForms f = path_forms(rules, root.text);
  for (const auto* list : {&rules.deny, &rules.ask}) {
    for (const auto& r : *list) {
      if (r.kind != ActionKind::read || !r.matcher.glob) continue;
      std::string_view lp = literal_prefix(r.matcher.glob->source());
      for (const auto* forms : {&f.real, &f.lexical}) {
        for (const auto& form : *forms) {
          if (form == "." && (lp.empty() || lp[0] != '/')) return true;
          std::string dir = form + "/";
          if (starts_with(lp, dir) || lp == form || starts_with(form, lp)) return true;
          if (rule_matches(r, ActionKind::read, form)) return true;
        }
      }
    }
  }
  return false;
}

// ---------------------------------------------------------------------------

std::string_view entry_of(const CommandSegment& seg) {
  static const std::vector<std::vector<std::string>> entries = [] {
    std::vector<std::vector<std::string>> v;
    for (auto e : kSafeList) v.push_back(split_on(e, ' '));
    return v;
  }();
  for (size_t n = 0; n < entries.size(); ++n) {
    const auto& parts = entries[n];
    if (parts.size() > seg.words.size()) continue;
    bool ok = true;
    for (size_t i = 0; i < parts.size() && ok; ++i)
      ok = seg.words[i].known && seg.words[i].text == parts[i];
    if (ok) return kSafeList[n];
  }
  return {};
}

// Whether a jq filter loads modules (from files outside the project).
bool jq_filter_loads(std::string_view f) {
  return f.find("import") != std::string_view::npos || f.find("include") != std::string_view::npos ||
         f.find("modulemeta") != std::string_view::npos || f.find("get_search_list") != std::string_view::npos;
}

bool safe_list_allows(const RuleSet& rules, const CommandSegment& seg, bool dir_changed) {
  if (seg.statement || seg.hidden || seg.assignments || seg.writes) return false;
  std::string_view entry = entry_of(seg);
  if (entry.empty()) return false;
  if (entry == "wc -l") entry = "wc";
  const ReadOnlyProgram* prog = find_readonly_program(entry);
  if (!prog) return false;

  // Files redirected into it must be readable like its own operands.
  for (const auto& in : seg.inputs)
    if (!readable_without_asking(rules, in, dir_changed)) return false;

  if (entry == "echo" || entry == "printf") return true;

  size_t first = static_cast<size_t>(std::count(entry.begin(), entry.end(), ' ')) + 1;
  // Glob words become the names sh hands over.
  std::vector<ShellWord> words(seg.words.begin(), seg.words.begin() + static_cast<long>(first));
  for (size_t i = first; i < seg.words.size(); ++i) {
    const ShellWord& w = seg.words[i];
    if (w.known || !w.shown || prog->operands == Operands::texts || !expand_glob(rules, w, dir_changed, words))
      words.push_back(w);
  }

  Scan s;
  if (!scan_words(*prog, words, first, s)) return false;
  for (const auto& f : s.files)
    if (!readable_without_asking(rules, f, dir_changed)) return false;

  auto all_readable = [&](size_t from) {
    for (size_t i = from; i < s.operands.size(); ++i)
      if (!readable_without_asking(rules, s.operands[i], dir_changed)) return false;
    return true;
  };
  switch (prog->operands) {
    case Operands::none:
    case Operands::exact: return s.operands.empty() && (prog->operands != Operands::exact || s.options.empty());
    case Operands::texts:
      if (entry == "git branch") {
        bool listing = s.has("--list") || s.has("-l") || s.has("--contains") || s.has("--no-contains") ||
                       s.has("--merged") || s.has("--no-merged") || s.has("--points-at");
        if (!s.operands.empty() && !listing) return false;
        return !dir_changed && !git_programs_refused(rules);
      }
      return true;
    case Operands::paths:
      // Listings and metadata stay inside the project too; without an
      // operand most of them show the current directory.
      if (starts_with(entry, "git ")) {
        if (dir_changed || !all_readable(0)) return false;
        return !git_programs_refused(rules);
      }
      if (s.operands.empty() && entry != "df") return readable_without_asking(rules, {".", true, true}, dir_changed);
      return all_readable(0);
    case Operands::files: return all_readable(0);
    case Operands::date:
      for (const auto& o : s.operands)
        if (o.text.empty() || o.text[0] != '+') return false;
      return true;
    case Operands::env:
      for (const auto& o : s.operands)
        if (o.text.empty() || o.text[0] == '=' || o.text.find('=') == std::string::npos) return false;
      return true;
    case Operands::filter: {
      bool from_file = s.has("-f") || s.has("--from-file");
      size_t files_from = from_file ? 0 : 1;
      if (!from_file && (s.operands.empty() || jq_filter_loads(s.operands[0].text))) return false;
      if (s.has("--args") || s.has("--jsonargs")) return true;
      return all_readable(files_from);
    }
    case Operands::pattern: {
      bool given = s.has("-e") || s.has("-f") || s.has("--regexp") || s.has("--file") ||
                   s.has("--files") || s.has("--type-list");
      size_t from = given ? 0 : 1;
      if (!given && s.operands.empty()) return false;
      if (!all_readable(from)) return false;
      bool recursive = prog->recursive || s.has("-r") || s.has("--recursive") ||
                       s.value("-d") == "recurse" || s.value("--directories") == "recurse";
      if (recursive) {
        if (from >= s.operands.size()) return !search_may_reach_denied(rules, {".", true, true}, dir_changed);
        for (size_t i = from; i < s.operands.size(); ++i)
          if (search_may_reach_denied(rules, s.operands[i], dir_changed)) return false;
      }
      return true;
    }
    case Operands::git: {
      if (dir_changed) return false;
      // Past "--" paths; before it revisions or paths, and "rev:path".
      bool paths_only = false;
      std::vector<ShellWord> roots;
      for (size_t i = first; i < words.size(); ++i) {
        const ShellWord& w = words[i];
        if (w.known && w.text == "--" && !paths_only) {
          paths_only = true;
          continue;
        }
        if (!paths_only && w.known && w.text.size() > 1 && w.text[0] == '-') continue;
        std::string path = w.text;
        if (!paths_only) {
          size_t colon = path.find(':');
          if (colon != std::string::npos) path = path.substr(colon + 1);
          if (path.empty()) continue;
        }
        // Outside a repository git diff reads the files it is given, and
        // revisions never name a path out of the project: every operand is
        // confined like a file.
        ShellWord pw{path, w.known, true};
        if (!readable_without_asking(rules, pw, dir_changed)) return false;
        roots.push_back(pw);
      }
      // Option values that are not revisions ("-n 5") were listed above as
      // roots too: a root that names nothing only makes the check stricter.
      bool content = entry != "git log" || s.has("-p") || s.has("-u") || s.has("--patch") ||
                     s.has("-L") || s.has("--cc") || s.has("-c") || s.has("--word-diff") ||
                     s.has("--color-words") || s.has("--patch-with-stat") ||
                     s.has("--patch-with-raw") || s.has("-W") || s.has("--function-context") ||
                     s.has("--binary") || s.has("--full-diff") || s.has("--remerge-diff");
      if (content) {
        if (roots.empty()) roots.push_back({".", true, true});
        for (const auto& r : roots)
          if (search_may_reach_denied(rules, r, dir_changed)) return false;
      }
      return !git_programs_refused(rules);
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Allow rules never cover an option that writes, deletes, reads outside
// the project or runs a program.

// Whether a read deny or ask rule matches the file a word names.
bool read_rule_matches(const RuleSet& rules, const ShellWord& w) {
  if (!w.known || w.text.empty() || w.text[0] == '-') return false;
  PathForms f = path_forms(rules, w.text);
  return first_match(rules.deny, ActionKind::read, f.real, f.lexical) ||
         first_match(rules.ask, ActionKind::read, f.real, f.lexical);
}

bool has_dangerous_option(const RuleSet& rules, const CommandSegment& seg, bool dir_changed) {
  const auto& words = seg.words;
  if (words.empty() || !words[0].known) return false;
  std::string program(strip_dir(words[0].text));
  size_t at = 1;
  if (program == "git") {
    while (at < words.size() && words[at].known && !words[at].text.empty() && words[at].text[0] == '-') ++at;
    if (at >= words.size() || !words[at].known) return false;
    program += " " + words[at].text;
    ++at;
    // A configuration naming programs makes any git command run them.
    if (git_config_names_program(rules.project_root)) return true;
  }
  // Files a read rule denies, also among the matches of a glob and below a
  // folder a search walks.
  bool read_rules = false;
  for (const auto* list : {&rules.deny, &rules.ask})
    for (const auto& r : *list) read_rules = read_rules || r.kind == ActionKind::read;
  for (size_t i = at; i < words.size(); ++i) {
    if (read_rules && !words[i].known && words[i].shown) {
      std::vector<ShellWord> matches;
      if (!expand_glob(rules, words[i], dir_changed, matches)) return true;
      for (const auto& m : matches)
        if (read_rule_matches(rules, m)) return true;
    } else if (read_rule_matches(rules, words[i])) {
      return true;
    }
  }
  bool searches = program == "rg" || program == "git show" || program == "git diff" ||
                  program == "git grep" ||
                  ((program == "grep" || program == "git log") &&
                   std::any_of(words.begin() + static_cast<long>(at), words.end(), [](const ShellWord& w) {
                     return w.known && w.text.size() > 1 && w.text[0] == '-' &&
                            (w.text == "--recursive" || w.text == "--patch" ||
                             (w.text[1] != '-' && w.text.find_first_of("rRpu", 1) != std::string::npos));
                   }));
  if (searches) {
    bool operand = false;
    for (size_t i = at; i < words.size(); ++i) {
      if (words[i].known && !words[i].text.empty() && words[i].text[0] == '-') continue;
      operand = true;
      if (search_may_reach_denied(rules, words[i], dir_changed)) return true;
    }
    if (!operand && search_may_reach_denied(rules, {".", true, true}, dir_changed)) return true;
  }
  for (const auto& d : dangerous_options()) {
    if (d.entry != program) continue;
    auto longs = split_on(d.longs, ' ');
    auto whole = split_on(d.words, ' ');
    for (size_t i = at; i < words.size(); ++i) {
      if (!words[i].known) return true;  // may turn into any option when the line runs
      const std::string& w = words[i].text;
      if (w == "--") break;
      for (const auto& x : whole)
        if (!x.empty() && w == x) return true;
      for (const auto& l : longs)
        if (!l.empty() && starts_with(w, "--") && is_long_option(w, "--" + l)) return true;
      if (w.size() > 1 && w[0] == '-' && w[1] != '-' && !d.shorts.empty() &&
          w.find_first_of(d.shorts, 1) != std::string::npos)
        return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Rules on a command's words.

// The leading words of a segment that are known, joined by single spaces.
std::string known_prefix(const CommandSegment& seg, bool& complete) {
  std::string out;
  complete = true;
  for (size_t i = 0; i < seg.words.size(); ++i) {
    if (!seg.words[i].known) {
      complete = false;
      break;
    }
    if (i) out += ' ';
    out += seg.words[i].text;
  }
  return out;
}

// An allow rule matches a command only on words known when the line is
// written: a prefix rule on its leading known words, an exact rule on a
// command whose words are all known.
const Rule* allow_match(const std::vector<Rule>& list, const CommandSegment& seg) {
  bool complete = false;
  std::string prefix = known_prefix(seg, complete);
  for (const auto& r : list) {
    if (r.kind != ActionKind::bash) continue;
    if (r.matcher.type == RuleMatcher::Type::Exact && !complete) continue;
    if (rule_matches(r, ActionKind::bash, prefix)) return &r;
    if (r.matcher.type == RuleMatcher::Type::Prefix && !complete && prefix == r.matcher.text) return &r;
  }
  return nullptr;
}

const Rule* text_match(const std::vector<Rule>& list, const CommandSegment& seg) {
  bool complete = false;
  std::string prefix = known_prefix(seg, complete);
  for (const auto& r : list)
    if (rule_matches(r, ActionKind::bash, seg.text) || rule_matches(r, ActionKind::bash, prefix))
      return &r;
  return nullptr;
}

bool is_downloader(std::string_view program) {
  return program == "curl" || program == "wget" || program == "fetch";
}

// Whether the segment at `i`, or a command it runs through wrappers, is a
// shell or runs its words as a script (eval, source, .).
bool runs_script(const std::vector<CommandSegment>& segs, size_t i) {
  std::string_view p = segment_program(segs[i]);
  std::string lower = utf8::ascii_lower(p);
  if (is_posix_shell(lower) || lower == "zsh" || lower == "eval" || lower == "source" || lower == ".")
    return true;
  for (size_t j = i + 1; j < segs.size(); ++j)
    if (segs[j].nested && !segs[j].in_word && segs[j].parent == static_cast<int>(i) &&
        runs_script(segs, j))
      return true;
  return false;
}

// A download fed into a shell, also through wrappers, nested scripts and
// substitutions: curl … | timeout 5 sh, bash <(curl …), sh -c "$(curl …)".
bool downloads_into_shell_split(const std::vector<CommandSegment>& segs) {
  for (size_t i = 0; i < segs.size(); ++i) {
    if (!is_downloader(utf8::ascii_lower(segment_program(segs[i])))) continue;
    const CommandSegment& d = segs[i];
    if (d.pipeline >= 0) {
      for (size_t j = 0; j < segs.size(); ++j)
        if (segs[j].pipeline == d.pipeline && segs[j].stage > d.stage && runs_script(segs, j))
          return true;
    }
    // Up through the substitutions that hold it.
    const CommandSegment* cur = &d;
    for (int guard = 0; cur->parent >= 0 && guard < 64; ++guard) {
      size_t p = static_cast<size_t>(cur->parent);
      if (cur->in_word && runs_script(segs, p)) return true;
      cur = &segs[p];
    }
  }
  return false;
}

bool downloads_into_shell(std::string_view line) {
  std::string lower = utf8::to_lower(line);
  if (lower.find('|') == std::string::npos) return false;
  bool fetches = false;
  size_t start = 0;
  for (size_t i = 0; i <= lower.size() && !fetches; ++i) {
    if (i == lower.size() || lower[i] == '&' || lower[i] == ';' || lower[i] == '|') {
      std::string_view piece = std::string_view(lower).substr(start, i - start);
      fetches = segment_program_is(piece, "curl") || segment_program_is(piece, "wget") ||
                segment_program_is(piece, "fetch");
      start = i + 1;
    }
  }
  if (!fetches) return false;
  std::string cut;
  for (size_t i = 0; i < lower.size(); ++i) {
    if (lower[i] == '|' && i + 1 < lower.size() && lower[i + 1] == '|') {
      cut += '\n';
      ++i;
    } else {
      cut += lower[i];
    }
  }
  auto pieces = split_on(cut, '|');
  bool shell = false;
  for (size_t i = 1; i < pieces.size() && !shell; ++i)
    for (auto name : {"sh", "bash", "zsh", "dash", "ksh"})
      shell = shell || segment_program_is(pieces[i], name);
  return shell;
}

bool allowed_whole_line(const RuleSet& rules, std::string_view line) {
  for (const auto& r : rules.allow)
    if (rule_matches(r, ActionKind::bash, line)) return true;
  return false;
}

std::pair<Verdict, std::string> decide_segment(const RuleSet& rules, const CommandSegment& seg,
                                               bool dir_changed) {
  if (auto w = dangerous_word(seg.text))
    return {Verdict::ask, "命中危险词「" + std::string(*w) + "」,强制询问"};
  if (const Rule* r = text_match(rules.deny, seg)) return {Verdict::deny, "命中 deny 规则 " + r->spec};
  if (const Rule* r = text_match(rules.ask, seg)) return {Verdict::ask, "命中 ask 规则 " + r->spec};
  // Code the line does not show: no rule, list or mode lets it run unasked.
  if (seg.hidden) return {Verdict::ask, "默认询问"};
  if (!seg.statement && !seg.assignments) {
    const Rule* r = allow_match(rules.allow, seg);
    if (!r) r = allow_match(rules.session_allow, seg);
    if (r && !has_dangerous_option(rules, seg, dir_changed)) return {Verdict::allow, "命中 allow 规则 " + r->spec};
  }
  if (safe_list_allows(rules, seg, dir_changed)) return {Verdict::allow, "静态安全清单"};
  if (rules.mode == PermissionMode::yolo) return {Verdict::allow, "yolo 模式放行"};
  return {Verdict::ask, "默认询问"};
}

PermissionDecision decide_bash(const RuleSet& rules, std::string_view line) {
  bool lifted = allowed_whole_line(rules, line);
  if (!lifted && downloads_into_shell(line)) return make(Verdict::deny, kDownloadReason);
  auto segments = split_bash_command(line, 0);
  if (!segments) return make(Verdict::ask, "命令无法解析,fail-closed");
  if (segments->empty()) return make(Verdict::ask, "未识别出命令,保守询问");
  if (!lifted && downloads_into_shell_split(*segments)) return make(Verdict::deny, kDownloadReason);
  // After a change of directory, relative paths no longer name files of
  // the project.
  RealRootScope root_scope(rules.project_root);
  bool dir_changed = std::any_of(segments->begin(), segments->end(),
                                 [](const CommandSegment& s) { return s.changes_dir; });
  auto judge = [&](bool containment_counts) {
    g_containment = {containment_counts, false};
    PermissionDecision d = make(Verdict::allow, "全部命令段安全");
    bool all_safe_list = true;
    for (const auto& seg : *segments) {
      auto [verdict, reason] = decide_segment(rules, seg, dir_changed);
      all_safe_list = all_safe_list && reason == "静态安全清单";
      if (verdict > d.verdict) {
        d.verdict = verdict;
        d.reason = "「" + seg.text + "」" + reason;
      }
      d.segments.push_back({seg.text, verdict});
    }
    d.contained = d.verdict == Verdict::allow && all_safe_list;
    return d;
  };
  // A yolo line that the safe list refuses runs as today, by the mode.
  PermissionDecision d = judge(sandbox::in_force() && rules.mode != PermissionMode::yolo);
  // A segment that is safe only contained, on a line that will not run
  // contained, is judged again without that.
  if (g_containment.leaned && !d.contained) d = judge(false);
  g_containment = {};
  return d;
}

}  // namespace

namespace {

// Programs whose words the policy reads: the safe list, wrappers, shells,
// the programs with tables of dangerous options, and shell builtins.
bool is_known_program(std::string_view program) {
  for (auto e : kSafeList)
    if (e.substr(0, e.find(' ')) == program) return true;
  for (auto n : known_program_names())
    if (n == program) return true;
  for (const auto& d : dangerous_options())
    if (d.entry.substr(0, d.entry.find(' ')) == program) return true;
  static constexpr std::array<std::string_view, 14> builtins = {
      "cd", "pushd", "popd", "export", "test", "[", "true", "false", "exit", "return", "set", "unset", ":", "wait"};
  return std::find(builtins.begin(), builtins.end(), program) != builtins.end();
}

}  // namespace

bool segment_program_is(std::string_view piece, std::string_view name) {
  piece = utf8::trim(piece);
  if (starts_with(piece, "sudo ")) piece = utf8::trim_start(piece.substr(5));
  return starts_with_word(piece, name);
}

PermissionDecision decide_permission(const RuleSet& rules, ActionKind kind, std::string_view target) {
  switch (kind) {
    case ActionKind::read:
    case ActionKind::edit: return decide_path(rules, kind, target);
    case ActionKind::bash: return decide_bash(rules, target);
    case ActionKind::mcp: {
      std::vector<std::string> t{std::string(target)};
      if (const Rule* r = first_match(rules.deny, kind, t)) return make(Verdict::deny, "命中 deny 规则 " + r->spec);
      if (const Rule* r = first_match(rules.ask, kind, t)) return make(Verdict::ask, "命中 ask 规则 " + r->spec);
      if (const Rule* r = first_match(rules.allow, kind, t)) return make(Verdict::allow, "命中 allow 规则 " + r->spec);
      if (const Rule* r = first_match(rules.session_allow, kind, t))
        return make(Verdict::allow, "命中 allow 规则 " + r->spec);
      if (rules.mode == PermissionMode::yolo) return make(Verdict::allow, "yolo 模式放行");
      return make(Verdict::ask, "MCP 工具默认询问");
    }
  }
  return make(Verdict::ask, "默认询问");
}

}  // namespace kiv
