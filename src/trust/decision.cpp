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

constexpr std::array<std::string_view, 56> kSafeList = {
    "ls",         "pwd",        "cat",       "head",        "tail",          "wc",
    "file",       "stat",       "which",     "whoami",      "date",          "du",
    "df",         "echo",       "printf",    "env",         "printenv",      "uname",
    "grep",       "rg",         "tree",      "basename",    "dirname",       "realpath",
    "readlink",   "cut",        "nl",        "comm",        "jq",            "hostname",
    "id",         "groups",     "arch",      "uptime",      "locale",        "shasum",
    "sha256sum",  "md5",        "md5sum",    "cksum",       "dir",           "type",
    "where",      "findstr",    "more",      "ver",         "git status",    "git diff",
    "git log",    "git show",   "git branch", "git remote -v", "cargo check", "cargo tree",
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
// The static safe list, without the forms that run programs or write files.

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

bool safe_list_allows(const CommandSegment& seg) {
  std::string_view entry;
  for (auto e : kSafeList) {
    if (starts_with_word(seg.text, e)) {
      entry = e;
      break;
    }
  }
  if (entry.empty()) return false;
  // FOO=1 cmd: variables such as LD_PRELOAD or GIT_EXTERNAL_DIFF make any
  // program run something else.
  if (seg.assignments) return false;

  std::vector<std::string> words = split_on(seg.text, ' ');
  for (auto& w : words) w = plain_word(w);
  auto any_word = [&](auto pred) {
    for (size_t i = 1; i < words.size(); ++i)
      if (pred(words[i])) return true;
    return false;
  };

  bool checked = entry == "env" || entry == "rg" || entry == "tree" || entry == "date" ||
                 entry == "hostname" || starts_with(entry, "git ");
  // Arguments that only appear when the line runs cannot be checked.
  if (checked && seg.hidden_args) return false;

  if (entry == "env") return env_is_harmless(words);
  if (entry == "rg") {
    return !any_word([](const std::string& w) {
      return w == "--pre" || starts_with(w, "--pre=") || w == "--pre-glob" ||
             starts_with(w, "--pre-glob=") || w == "--hostname-bin" ||
             starts_with(w, "--hostname-bin=") || w == "--search-zip" || short_cluster_has(w, "z");
    });
  }
  if (entry == "git diff" || entry == "git log" || entry == "git show") {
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

std::string normalize(std::string_view path) {
  bool absolute = !path.empty() && path[0] == '/';
  auto parts = components(path);
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  if (out.empty()) return std::string(1, '.');
  return utf8::lossy(out);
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
std::optional<std::vector<std::string>> real_components(std::string_view path) {
  std::vector<std::string> pending = split_on(path, '/');
  std::reverse(pending.begin(), pending.end());
  std::vector<std::string> cur;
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

struct Place {
  bool inside = false;
  bool protected_path = false;  // .git, .kiv or kiv.toml of the project
};

bool is_protected(const std::vector<std::string>& path, const std::vector<std::string>& root) {
  if (path.size() == root.size()) return false;
  for (size_t i = root.size(); i < path.size(); ++i)
    if (path[i] == ".git") return true;
  if (path[root.size()] == ".kiv") return true;
  return path.size() == root.size() + 1 && path[root.size()] == "kiv.toml";
}

// `resolved` is the lexically normalised form of `joined`, the target as the
// tools will open it.
Place locate(const std::string& resolved, const std::string& joined,
             const std::string& project_root) {
  Place place;
  auto path = components(resolved);
  auto root = components(project_root);
  bool absolute = !resolved.empty() && resolved[0] == '/';
  bool root_absolute = !project_root.empty() && project_root[0] == '/';
  if (absolute != root_absolute || !is_under(path, root)) return place;
  place.protected_path = is_protected(path, root);
  if (absolute) {
    // A symbolic link inside the project may lead out of it.
    auto real_path = real_components(joined);
    auto real_root = real_components(project_root);
    if (!real_path || !real_root || !is_under(*real_path, *real_root)) return place;
    place.protected_path = place.protected_path || is_protected(*real_path, *real_root);
  }
  place.inside = true;
  return place;
}

PermissionDecision make(Verdict v, std::string reason) {
  PermissionDecision d;
  d.verdict = v;
  d.reason = std::move(reason);
  return d;
}

// Deny, then ask, then allow and session rules, each tested against every
// text in `texts`.
std::optional<PermissionDecision> match_rules(const RuleSet& rules, ActionKind kind,
                                              std::initializer_list<std::string_view> texts) {
  auto first = [&](const std::vector<Rule>& list) -> const Rule* {
    for (const auto& r : list)
      for (auto t : texts)
        if (rule_matches(r, kind, t)) return &r;
    return nullptr;
  };
  if (const Rule* r = first(rules.deny)) return make(Verdict::deny, "命中 deny 规则 " + r->spec);
  if (const Rule* r = first(rules.ask)) return make(Verdict::ask, "命中 ask 规则 " + r->spec);
  if (const Rule* r = first(rules.allow)) return make(Verdict::allow, "命中 allow 规则 " + r->spec);
  if (const Rule* r = first(rules.session_allow))
    return make(Verdict::allow, "命中 allow 规则 " + r->spec);
  return std::nullopt;
}

PermissionDecision decide_path(const RuleSet& rules, ActionKind kind, std::string_view target) {
  std::string joined;
  if (!target.empty() && target[0] == '/')
    joined = std::string(target);
  else if (target.empty() || rules.project_root.empty())
    joined = target.empty() ? rules.project_root : std::string(target);
  else
    joined = rules.project_root + "/" + std::string(target);
  std::string resolved = normalize(joined);

  if (auto d = match_rules(rules, kind, {resolved, target})) return std::move(*d);
  if (rules.mode == PermissionMode::yolo) return make(Verdict::allow, "yolo 模式放行");
  Place place = locate(resolved, joined, rules.project_root);
  if (kind == ActionKind::read)
    return place.inside ? make(Verdict::allow, "项目内读取") : make(Verdict::ask, "项目外读取,询问");
  if (!place.inside) return make(Verdict::ask, "项目外编辑,询问");
  // Writing the repository's hooks or configuration, or the project's own
  // policy file, amounts to running commands: keep asking for those.
  if (rules.mode == PermissionMode::accept_edits && !place.protected_path)
    return make(Verdict::allow, "acceptEdits:项目内编辑放行");
  return make(Verdict::ask, "项目内编辑,默认询问");
}

bool downloads_into_shell(const RuleSet& rules, std::string_view line) {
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
  if (!shell) return false;
  for (const auto& r : rules.allow)
    if (rule_matches(r, ActionKind::bash, line)) return false;
  return true;
}

std::pair<Verdict, std::string> decide_segment(const RuleSet& rules, const CommandSegment& seg) {
  if (auto w = dangerous_word(seg.text))
    return {Verdict::ask, "命中危险词「" + std::string(*w) + "」,强制询问"};
  if (auto d = match_rules(rules, ActionKind::bash, {seg.text})) return {d->verdict, d->reason};
  if (!seg.redirected && safe_list_allows(seg)) return {Verdict::allow, "静态安全清单"};
  if (rules.mode == PermissionMode::yolo) return {Verdict::allow, "yolo 模式放行"};
  return {Verdict::ask, "默认询问"};
}

PermissionDecision decide_bash(const RuleSet& rules, std::string_view line) {
  if (downloads_into_shell(rules, line)) return make(Verdict::deny, kDownloadReason);
  auto segments = split_bash_command(line, 0);
  if (!segments) return make(Verdict::ask, "命令无法解析,fail-closed");
  if (segments->empty()) return make(Verdict::ask, "未识别出命令,保守询问");
  PermissionDecision d = make(Verdict::allow, "全部命令段安全");
  for (const auto& seg : *segments) {
    auto [verdict, reason] = decide_segment(rules, seg);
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
    case ActionKind::mcp:
      if (auto d = match_rules(rules, kind, {target})) return std::move(*d);
      if (rules.mode == PermissionMode::yolo) return make(Verdict::allow, "yolo 模式放行");
      return make(Verdict::ask, "MCP 工具默认询问");
  }
  return make(Verdict::ask, "默认询问");
}

}  // namespace kiv
