#include "trust/decision.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>

#include "base/utf8.h"
#include "trust/bash_split.h"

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

constexpr std::array<std::string_view, 55> kSafeList = {
    "ls",         "pwd",        "cat",       "head",        "tail",          "wc",
    "file",       "stat",       "which",     "whoami",      "date",          "du",
    "df",         "echo",       "printf",    "env",         "printenv",      "uname",
    "grep",       "rg",         "tree",      "basename",    "dirname",       "realpath",
    "readlink",   "cut",        "nl",        "comm",        "jq",            "hostname",
    "id",         "groups",     "arch",      "uptime",      "locale",        "shasum",
    "sha256sum",  "md5",        "md5sum",    "cksum",       "dir",           "type",
    "where",      "findstr",    "more",      "ver",         "git status",    "git diff",
    "git log",    "git show",   "git branch", "git remote -v", "cargo tree",
    "cargo metadata", "wc -l"};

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

std::optional<std::string_view> dangerous_word(std::string_view text) {
  if (auto w = dangerous_word_in(text)) return w;
  std::vector<std::string> words = split_on(text, ' ');
  for (auto& w : words) w = plain_word(w);
  size_t at = 0;
  for (int guard = 0; at < words.size() && guard < 64; ++guard) {
    words[at] = std::string(strip_dir(words[at]));
    if (auto w = dangerous_word_in(join(words, at))) return w;
    auto next = skip_wrapper(words, at);
    if (!next) break;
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

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// .git anywhere, .kiv and kiv.toml at the top of the project. Letter case is
// ignored: on a file system that ignores it, .GIT/config is the same file.
bool is_protected(const std::vector<std::string>& path, const std::vector<std::string>& root) {
  if (path.size() == root.size()) return false;
  for (size_t i = root.size(); i < path.size(); ++i)
    if (ascii_lower(path[i]) == ".git") return true;
  if (ascii_lower(path[root.size()]) == ".kiv") return true;
  return path.size() == root.size() + 1 && ascii_lower(path[root.size()]) == "kiv.toml";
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

PermissionDecision decide_path(const RuleSet& rules, ActionKind kind, std::string_view target) {
  PathForms f = path_forms(rules, target);
  if (auto d = match_path_rules(rules, kind, f)) return std::move(*d);
  if (rules.mode == PermissionMode::yolo) return make(Verdict::allow, "yolo 模式放行");
  if (kind == ActionKind::read)
    return f.inside ? make(Verdict::allow, "项目内读取") : make(Verdict::ask, "项目外读取,询问");
  if (!f.inside) return make(Verdict::ask, "项目外编辑,询问");
  // Writing the repository's hooks or configuration, or the project's own
  // policy file, amounts to running commands: keep asking for those.
  if (rules.mode == PermissionMode::accept_edits && !f.protected_path)
    return make(Verdict::allow, "acceptEdits:项目内编辑放行");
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
// The static safe list, without the forms that run programs, write files or
// read files outside the project.

// Whether `word` is the long option `name` or an abbreviation of it (as
// getopt and git accept), with or without "=value".
bool is_long_option(std::string_view word, std::string_view name) {
  std::string_view opt = word.substr(0, word.find('='));
  return opt.size() >= 3 && starts_with(opt, "--") && starts_with(name, opt);
}

// A cluster of short options ("-la") holding one of `letters`.
bool short_cluster_has(std::string_view word, std::string_view letters) {
  if (word.size() < 2 || word[0] != '-' || word[1] == '-') return false;
  return word.find_first_of(letters, 1) != std::string_view::npos;
}

// Whether a short-option cluster of date sets the clock: "-s", also inside a
// cluster ("-us"), but not as the value of an option that takes one
// ("-Iseconds", "-dsunday").
bool date_cluster_sets(std::string_view word) {
  if (word.size() < 2 || word[0] != '-' || word[1] == '-') return false;
  for (size_t i = 1; i < word.size(); ++i) {
    if (word[i] == 's') return true;
    if (word[i] == 'd' || word[i] == 'f' || word[i] == 'I' || word[i] == 'r') return false;
  }
  return false;
}

bool env_is_harmless(const std::vector<std::string>& words) {
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "-i" || w == "-0" || w == "-v" || w == "-" || w == "--ignore-environment" ||
        w == "--null" || w == "--debug" || w == "--help" || w == "--version" ||
        starts_with(w, "--unset=") || (starts_with(w, "-u") && w.size() > 2))
      continue;
    if (w == "-u" || w == "--unset") {
      ++i;
      continue;
    }
    // NAME=value only sets a variable for the listing.
    if (!w.empty() && w[0] != '-' && w.find('=') != std::string::npos && w[0] != '=') continue;
    return false;  // a command, or an option that runs or moves something
  }
  return true;
}

// How a safe-listed program that reads files takes its arguments.
struct ReaderSpec {
  std::string_view name;
  std::string_view values;       // short options taking a value
  std::string_view file_values;  // ... whose value is a file read
  std::vector<std::string_view> long_values;
  std::vector<std::string_view> long_file_values;
  std::string_view refuse;  // short options that read files named elsewhere or follow links
  std::vector<std::string_view> long_refuse;
  int leading_operand = 0;  // 1: the first operand is a pattern or filter, not a file
  bool gnu_abbreviations = true;
};

const std::vector<ReaderSpec>& reader_specs() {
  static const std::vector<ReaderSpec> specs = {
      {"cat", "", "", {}, {}, "", {}, 0},
      {"head", "nc", "", {"--lines", "--bytes"}, {}, "", {}, 0},
      {"tail", "ncs", "", {"--lines", "--bytes", "--sleep-interval", "--pid", "--max-unchanged-stats"},
       {}, "", {}, 0},
      {"wc", "", "", {}, {}, "", {"--files0-from"}, 0},
      {"nl", "bdfhilnsvw", "",
       {"--body-numbering", "--section-delimiter", "--footer-numbering", "--header-numbering",
        "--line-increment", "--join-blank-lines", "--number-format", "--number-separator",
        "--starting-line-number", "--number-width"},
       {}, "", {}, 0},
      {"cut", "bcdf", "", {"--bytes", "--characters", "--delimiter", "--fields", "--output-delimiter"},
       {}, "", {}, 0},
      {"comm", "", "", {"--output-delimiter"}, {}, "", {}, 0},
      {"grep", "efmABCdD", "f",
       {"--regexp", "--max-count", "--after-context", "--before-context", "--context",
        "--directories", "--devices", "--include", "--exclude", "--exclude-dir", "--label",
        "--binary-files", "--group-separator"},
       {"--file", "--exclude-from"}, "R", {"--dereference-recursive"}, 1},
      {"rg", "ABCdEefgjMmrTt", "f",
       {"--after-context", "--before-context", "--context", "--max-depth", "--encoding", "--regexp",
        "--glob", "--iglob", "--threads", "--max-columns", "--max-count", "--replace", "--type",
        "--type-not", "--type-add", "--type-clear", "--sort", "--sortr", "--color", "--colors",
        "--context-separator", "--field-context-separator", "--field-match-separator",
        "--path-separator", "--engine", "--max-filesize", "--dfa-size-limit", "--regex-size-limit",
        "--hyperlink-format", "--generate", "--pre", "--pre-glob", "--hostname-bin", "--maxdepth"},
       {"--file", "--ignore-file"}, "zL", {"--search-zip", "--pre", "--pre-glob", "--hostname-bin", "--follow"},
       1, false},
      {"jq", "", "fL", {"--indent", "--arg", "--argjson"}, {"--from-file", "--slurpfile", "--rawfile"},
       "", {}, 1, false},
      {"file", "FeP", "m", {"--separator", "--exclude", "--parameter"}, {"--magic-file"}, "f",
       {"--files-from"}, 0},
      {"stat", "c", "", {"--format", "--printf"}, {}, "", {}, 0},
      {"shasum", "a", "", {"--algorithm"}, {}, "c", {"--check"}, 0},
      {"sha256sum", "", "", {}, {}, "c", {"--check"}, 0},
      {"md5sum", "", "", {}, {}, "c", {"--check"}, 0},
      {"cksum", "al", "", {"--algorithm", "--length"}, {}, "c", {"--check"}, 0},
      {"md5", "s", "", {}, {}, "", {}, 0},
      {"more", "", "", {}, {}, "", {}, 0},
  };
  return specs;
}

// Options of jq taking two values.
bool jq_two_values(std::string_view name) {
  return name == "--arg" || name == "--argjson" || name == "--slurpfile" || name == "--rawfile";
}

// Whether every file a safe-listed reader opens may be read without asking.
bool reader_reads_inside(const RuleSet& rules, const ReaderSpec& spec,
                         const std::vector<ShellWord>& words, bool dir_changed) {
  std::vector<const ShellWord*> files;
  std::vector<const ShellWord*> operands;
  bool pattern_given = false;  // -e / -f: no pattern operand
  bool options = true;
  auto long_match = [&](std::string_view name, const std::vector<std::string_view>& list) {
    for (auto l : list)
      if (name == l || (spec.gnu_abbreviations && name.size() >= 3 && starts_with(l, name))) return true;
    return false;
  };
  for (size_t i = 1; i < words.size(); ++i) {
    const ShellWord& w = words[i];
    if (!options || !w.known || w.text.size() < 2 || w.text[0] != '-' ||
        (spec.name == "more" && w.text[0] == '+')) {
      if (w.known && w.text == "--" && options) {
        options = false;
        continue;
      }
      if (spec.name == "more" && w.known && !w.text.empty() && w.text[0] == '+') continue;
      operands.push_back(&w);
      continue;
    }
    const std::string& t = w.text;
    if (starts_with(t, "--")) {
      std::string_view name = std::string_view(t).substr(0, t.find('='));
      bool has_value = t.find('=') != std::string::npos;
      if (long_match(name, spec.long_refuse)) return false;
      bool file = long_match(name, spec.long_file_values);
      bool value = file || long_match(name, spec.long_values);
      if (spec.name == "jq" && jq_two_values(name)) {
        if (i + 2 >= words.size()) return false;
        if (name == "--slurpfile" || name == "--rawfile") files.push_back(&words[i + 2]);
        i += 2;
        continue;
      }
      if (spec.name == "jq" && (name == "--args" || name == "--jsonargs")) {
        // What follows the filter are texts, not files: checking them as
        // files only asks more often.
        continue;
      }
      if (name == "--regexp" || name == "--file" || name == "--from-file") pattern_given = true;
      if (spec.name == "rg" && (name == "--files" || name == "--type-list")) pattern_given = true;
      if (!value) continue;
      if (has_value) {
        if (file) {
          ShellWord v{t.substr(t.find('=') + 1), true, true};
          if (!readable_without_asking(rules, v, dir_changed)) return false;
        }
        continue;
      }
      if (i + 1 >= words.size()) return false;
      if (file) files.push_back(&words[i + 1]);
      ++i;
      continue;
    }
    for (size_t k = 1; k < t.size(); ++k) {
      char c = t[k];
      if (spec.refuse.find(c) != std::string_view::npos) return false;
      bool file = spec.file_values.find(c) != std::string_view::npos;
      if (file || spec.values.find(c) != std::string_view::npos) {
        if (c == 'e' || c == 'f') pattern_given = pattern_given || spec.name != "file";
        if (k + 1 < t.size()) {
          if (file) {
            ShellWord v{t.substr(k + 1), true, true};
            if (!readable_without_asking(rules, v, dir_changed)) return false;
          }
        } else {
          if (i + 1 >= words.size()) return false;
          if (file) files.push_back(&words[i + 1]);
          ++i;
        }
        break;
      }
    }
  }
  size_t first = (spec.leading_operand && !pattern_given) ? 1 : 0;
  if (first == 1 && !operands.empty() && !operands[0]->known) return false;
  for (size_t i = first; i < operands.size(); ++i) files.push_back(operands[i]);
  for (const ShellWord* f : files)
    if (!readable_without_asking(rules, *f, dir_changed)) return false;
  return true;
}

bool safe_list_allows(const RuleSet& rules, const CommandSegment& seg, bool dir_changed) {
  if (seg.statement || seg.hidden || seg.assignments || seg.writes) return false;
  std::vector<std::string> words;
  for (const auto& w : seg.words) words.push_back(w.text);
  static const std::vector<std::vector<std::string>> entries = [] {
    std::vector<std::vector<std::string>> v;
    for (auto e : kSafeList) v.push_back(split_on(e, ' '));
    return v;
  }();
  std::string_view entry;
  for (size_t n = 0; n < entries.size(); ++n) {
    const auto& parts = entries[n];
    std::string_view e = kSafeList[n];
    if (parts.size() > seg.words.size()) continue;
    bool ok = true;
    for (size_t i = 0; i < parts.size() && ok; ++i)
      ok = seg.words[i].known && seg.words[i].text == parts[i];
    if (ok) {
      entry = e;
      break;
    }
  }
  if (entry.empty()) return false;

  // Files redirected into it must be readable like its own operands.
  for (const auto& in : seg.inputs)
    if (!readable_without_asking(rules, in, dir_changed)) return false;

  auto any_word = [&](auto pred) {
    for (size_t i = 1; i < words.size(); ++i)
      if (pred(words[i])) return true;
    return false;
  };

  bool checked = entry == "env" || entry == "rg" || entry == "tree" || entry == "date" ||
                 entry == "hostname" || starts_with(entry, "git ");
  // Arguments that only appear when the line runs cannot be checked.
  if (checked && seg.hidden_args) return false;

  for (const auto& spec : reader_specs())
    if (spec.name == entry && !reader_reads_inside(rules, spec, seg.words, dir_changed)) return false;

  if (entry == "env") return env_is_harmless(words);
  if (entry == "rg") {
    return !any_word([](const std::string& w) {
      return w == "--pre" || starts_with(w, "--pre=") || w == "--pre-glob" ||
             starts_with(w, "--pre-glob=") || w == "--hostname-bin" ||
             starts_with(w, "--hostname-bin=") || w == "--search-zip" || short_cluster_has(w, "z");
    });
  }
  if (entry == "git diff" || entry == "git log" || entry == "git show") {
    // Files outside the repository: "git diff --no-index", also what git
    // diff does by itself outside a repository.
    for (size_t i = 2; i < seg.words.size(); ++i) {
      const std::string& w = seg.words[i].text;
      if (is_long_option(w, "--no-index")) return false;
      bool path_like = !w.empty() && (w[0] == '/' || w == ".." || starts_with(w, "../") ||
                                      w.find("/../") != std::string::npos || w[0] == '~');
      if (path_like && !readable_without_asking(rules, seg.words[i], dir_changed)) return false;
    }
    return !any_word([](const std::string& w) {
      // "--text" is an option of its own, not an abbreviation of "--textconv".
      return is_long_option(w, "--output") || is_long_option(w, "--ext-diff") ||
             (is_long_option(w, "--textconv") && w.substr(0, w.find('=')) != "--text");
    });
  }
  if (entry == "git branch") {
    return !any_word([](const std::string& w) {
      for (auto name : {"--delete", "--move", "--copy", "--force", "--set-upstream-to",
                        "--unset-upstream", "--edit-description"})
        if (is_long_option(w, name)) return true;
      return short_cluster_has(w, "dDmMcCfu");
    });
  }
  if (entry == "tree") return !any_word([](const std::string& w) { return short_cluster_has(w, "o"); });
  if (entry == "date") {
    return !any_word([](const std::string& w) {
      return date_cluster_sets(w) || is_long_option(w, "--set");
    });
  }
  if (entry == "hostname") return words.size() == 1;
  return true;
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
  std::string lower = ascii_lower(p);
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
    if (!is_downloader(ascii_lower(segment_program(segs[i])))) continue;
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
    if (const Rule* r = allow_match(rules.allow, seg)) return {Verdict::allow, "命中 allow 规则 " + r->spec};
    if (const Rule* r = allow_match(rules.session_allow, seg))
      return {Verdict::allow, "命中 allow 规则 " + r->spec};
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
  PermissionDecision d = make(Verdict::allow, "全部命令段安全");
  for (const auto& seg : *segments) {
    auto [verdict, reason] = decide_segment(rules, seg, dir_changed);
    if (verdict > d.verdict) {
      d.verdict = verdict;
      d.reason = "「" + seg.text + "」" + reason;
    }
    d.segments.push_back({seg.text, verdict});
  }
  return d;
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
