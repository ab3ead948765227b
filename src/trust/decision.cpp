#include "trust/decision.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <optional>

#include "base/file_stamp.h"
#include "base/git_layout.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"
#include "base/utf8.h"
#include "sandbox/sandbox.h"
#include "trust/danger.h"
#include "git/config.h"
#include "git/grants.h"
#include "trust/paths.h"
#include "trust/policy_context.h"
#include "trust/safe_list.h"
#include "trust/spellings.h"
#include "trust/sh/bash_split.h"
#include "trust/sh/nested_commands.h"

namespace kiv {

using sh::CommandSegment;

const char* const kPathCurrentFolderReason = "PATH 含当前目录或相对目录,询问";
const char* const kPathProjectFolderReason = "PATH 含项目内目录,询问";

const char* const kGitReachesReason = "仓库配置会联网或读项目外,询问";
const char* const kGitStartsProgramReason = "git 会启动外部程序,询问";
const char* const kRuleHeldBackReason = "allow 规则未写明的用法,询问";
const char* const kProtectedEditReason = "受保护路径,询问";
const char* const kSecretReadReason = "读取密钥目录,询问";
const char* const kCodeOnLineReason = "命令行内给出的代码,询问";
const char* const kSearchHeldReason = "搜索可能读到 deny/ask 规则覆盖的文件,询问";

const char* const kDownloadReason =
    "下载并直接执行远程脚本默认拒绝(如 curl … | sh);请先下载查看再执行,或在 config.toml 显式 allow";

namespace {

PermissionDecision make(Verdict v, std::string reason) {
  PermissionDecision d;
  d.verdict = v;
  d.reason = std::move(reason);
  return d;
}

// Deny and ask rules catch every form of the path; allow and session rules
// only the file that will really be opened. A session rule (an "always")
// never covers an edit the policy keeps asking for: outside the project or
// of a protected path.
std::optional<PermissionDecision> match_path_rules(const RuleSet& rules, ActionKind kind, const PathForms& f,
                                                   bool guarded) {
  if (const Rule* r = first_match(rules.deny, kind, f.real, f.lexical))
    return make(Verdict::deny, "命中 deny 规则 " + r->spec);
  if (const Rule* r = first_match(rules.ask, kind, f.real, f.lexical))
    return make(Verdict::ask, "命中 ask 规则 " + r->spec);
  if (const Rule* r = first_match(rules.allow, kind, f.real))
    return make(Verdict::allow, "命中 allow 规则 " + r->spec);
  if (const Rule* r = guarded ? nullptr : first_match(rules.session_allow, kind, f.real))
    return make(Verdict::allow, "命中 allow 规则 " + r->spec);
  return std::nullopt;
}

PermissionDecision contained(PermissionDecision d) {
  d.contained = true;
  return d;
}

// git runs a hook of a hooks folder named "_" through the file of the
// same name one folder up (husky): those files are hooks too.
bool is_hook_name(std::string_view name) {
  for (std::string_view h :
       {"applypatch-msg", "pre-applypatch", "post-applypatch", "pre-commit", "pre-merge-commit",
        "prepare-commit-msg", "commit-msg", "post-commit", "pre-rebase", "post-checkout", "post-merge", "pre-push",
        "pre-receive", "update", "proc-receive", "post-receive", "post-update", "reference-transaction",
        "push-to-checkout", "pre-auto-gc", "post-rewrite", "sendemail-validate", "fsmonitor-watchman",
        "p4-changelist", "p4-prepare-changelist", "p4-post-changelist", "p4-pre-submit", "post-index-change"})
    if (name == h) return true;
  return false;
}

// Writing the repository's hooks or configuration (also a file its
// configuration includes, or a hooks folder or program it names, or a
// file a hooks folder's hooks run), or the project's own policy file,
// amounts to running commands.
bool edit_protected(PolicyContext& ctx, const PathForms& f) {
  if (f.protected_path) return true;
  const RuleSet& rules = ctx.rules;
  const std::vector<std::string> written = {f.real.empty() ? "" : f.real.front(), f.lexical.front()};
  if (git_config_includes_file(ctx.git_facts(), written) ||
      git_config_names_file(rules.project_root, ctx.git_facts(), written))
    return true;
  std::vector<std::string> hooks_run_by;
  for (const auto& w : written) {
    size_t slash = w.rfind('/');
    if (slash != std::string::npos && slash > 0 && is_hook_name(std::string_view(w).substr(slash + 1)))
      hooks_run_by.push_back(w.substr(0, slash) + "/_");
  }
  return !hooks_run_by.empty() && git_config_names_file(rules.project_root, ctx.git_facts(), hooks_run_by);
}

PermissionDecision decide_path(const RuleSet& rules, ActionKind kind, std::string_view target) {
  PolicyContext ctx(rules);
  PathForms f = path_forms(ctx, target);
  const bool inside_protected = kind == ActionKind::edit && f.inside && edit_protected(ctx, f);
  const bool guarded = kind == ActionKind::edit && (!f.inside || inside_protected);
  if (auto d = match_path_rules(rules, kind, f, guarded)) return std::move(*d);
  // No mode reads the user's keys unasked: no checkpoint takes a read back.
  if (kind == ActionKind::read && names_secret(ctx, f)) return make(Verdict::ask, kSecretReadReason);
  // No checkpoint holds a file outside the project.
  if (rules.mode == PermissionMode::yolo && (kind == ActionKind::read || f.inside))
    return make(Verdict::allow, "yolo 模式放行");
  if (kind == ActionKind::read) {
    return f.inside ? contained(make(Verdict::allow, "项目内读取")) : make(Verdict::ask, "项目外读取,询问");
  }
  if (!f.inside) return make(Verdict::ask, "项目外编辑,询问");
  if (inside_protected && (rules.mode == PermissionMode::accept_edits ||
                           first_match(rules.session_allow, kind, f.real)))
    return make(Verdict::ask, kProtectedEditReason);
  if (rules.mode == PermissionMode::accept_edits) return contained(make(Verdict::allow, "acceptEdits:项目内编辑放行"));
  return make(Verdict::ask, "项目内编辑,默认询问");
}

// ---------------------------------------------------------------------------
// Rules on a command's words.

// What one segment's verdict rests on: the safe list (it only reads, so it
// runs contained, whatever rule also allows it) or anything else.
enum class Basis { safe_list, other };

struct SegmentJudgement {
  Verdict verdict;
  std::string reason;
  Basis basis = Basis::other;
};

// The leading words of a segment that are known, joined by single spaces,
// and whether that is every word.
struct KnownWords {
  std::string prefix;
  bool complete = true;
};

KnownWords known_words(const CommandSegment& seg) {
  KnownWords k;
  for (size_t i = 0; i < seg.words.size(); ++i) {
    if (!seg.words[i].known) {
      k.complete = false;
      break;
    }
    if (i) k.prefix += ' ';
    k.prefix += seg.words[i].text;
  }
  return k;
}

// An allow rule matches a command only on words known when the line is
// written: a prefix rule on its leading known words, an exact rule on a
// command whose words are all known.
const Rule* allow_match(const std::vector<Rule>& list, const KnownWords& known) {
  for (const auto& r : list) {
    if (r.kind != ActionKind::bash) continue;
    if (r.matcher.type == RuleMatcher::Type::Exact && !known.complete) continue;
    if (rule_matches(r, ActionKind::bash, known.prefix)) return &r;
    if (r.matcher.type == RuleMatcher::Type::Prefix && !known.complete && known.prefix == r.matcher.text)
      return &r;
  }
  return nullptr;
}

// The first rule of `list` matching one of `texts`, also in the form the
// program reads the rule's own words.
const Rule* text_match(const std::vector<Rule>& list, const std::vector<std::string>& texts) {
  for (const auto& r : list) {
    for (const auto& t : texts)
      if (rule_matches(r, ActionKind::bash, t)) return &r;
    if (auto canonical = canonical_rule_text(r)) {
      Rule read_as = r;
      read_as.matcher.text = *canonical;
      for (const auto& t : texts)
        if (rule_matches(read_as, ActionKind::bash, t)) return &r;
    }
  }
  return nullptr;
}

// The texts deny and ask rules are matched against: the segment as
// written and its known leading words, the same without git's no-pager
// options, and the form the program reads (its base name, global options
// dropped, the subcommand resolved).
std::vector<std::string> rule_texts(const CommandSegment& written, const std::optional<CommandSegment>& plain,
                                    const std::vector<std::string>& canonical) {
  std::vector<std::string> texts = {written.text, known_words(written).prefix};
  if (plain) {
    texts.push_back(plain->text);
    texts.push_back(known_words(*plain).prefix);
  }
  std::string joined;
  for (const auto& w : canonical) joined += (joined.empty() ? "" : " ") + w;
  if (!canonical.empty()) texts.push_back(std::move(joined));
  return texts;
}

// A deny or ask rule for this segment: deny and ask on any spelling, and
// ask where the program's own options may stand before the words a rule
// names.
std::optional<SegmentJudgement> deny_or_ask(const RuleSet& rules, const CommandSegment& written,
                                            const std::optional<CommandSegment>& plain) {
  std::vector<std::string> canonical = canonical_words(written.words);
  std::vector<std::string> texts = rule_texts(written, plain, canonical);
  for (auto& t : runner_texts(written.words)) texts.push_back(std::move(t));
  if (const Rule* r = text_match(rules.deny, texts)) return SegmentJudgement{Verdict::deny, "命中 deny 规则 " + r->spec};
  if (const Rule* r = text_match(rules.ask, texts)) return SegmentJudgement{Verdict::ask, "命中 ask 规则 " + r->spec};
  // The words as written, the program by its base name.
  std::vector<std::string> words;
  for (const auto& w : written.words) {
    if (!w.known) break;
    words.push_back(words.empty() ? std::string(strip_dir(w.text)) : w.text);
  }
  for (const auto& r : rules.deny)
    if (rule_names_behind_options(r, words)) return SegmentJudgement{Verdict::ask, "可能命中 deny 规则 " + r.spec + ",询问"};
  for (const auto& r : rules.ask)
    if (rule_names_behind_options(r, words)) return SegmentJudgement{Verdict::ask, "命中 ask 规则 " + r.spec};
  return std::nullopt;
}

bool is_downloader(std::string_view program) {
  return program == "curl" || program == "wget" || program == "fetch";
}

// Whether the segment at `i`, or a command it runs through wrappers, is a
// shell or runs its words as a script (eval, source, .).
bool runs_script(const std::vector<CommandSegment>& segs, size_t i) {
  std::string_view p = sh::segment_program(segs[i]);
  std::string lower = utf8::ascii_lower(p);
  if (sh::is_posix_shell(lower) || lower == "zsh" || lower == "eval" || lower == "source" || lower == ".")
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
    if (!is_downloader(utf8::ascii_lower(sh::segment_program(segs[i])))) continue;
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

// git's global options that change nothing a read does: the line reads
// like its plain form ("git --no-pager log" like "git log"). Nothing when
// the segment has none.
std::optional<CommandSegment> plain_git_form(const CommandSegment& seg) {
  auto skipped = [](const sh::ShellWord& w) { return w.known && (w.text == "--no-pager" || w.text == "-P"); };
  if (seg.words.size() < 2 || !seg.words[0].known || seg.words[0].text != "git" || !skipped(seg.words[1]))
    return std::nullopt;
  CommandSegment plain = seg;
  auto& w = plain.words;
  while (w.size() > 1 && skipped(w[1])) w.erase(w.begin() + 1);
  plain.text.clear();
  for (const auto& word : w) {
    if (!word.shown) continue;
    if (!plain.text.empty()) plain.text += ' ';
    plain.text += word.text;
  }
  return plain;
}

// Whether the segment writes by name a file outside the project or one
// whose writing amounts to running commands (the repository's hooks and
// configuration, the policy file), or a file only known at run time: a
// rule "always" made never covers these.
bool writes_guarded_path(PolicyContext& ctx, const CommandSegment& seg) {
  if (seg.words.empty() || !seg.words[0].known) return false;
  auto is_folder = [&](const sh::ShellWord& w) {
    if (ctx.dir_changed && w.text[0] != '/') return false;
    PathForms f = path_forms(ctx, w.text);
    struct stat st {};
    return !f.real.empty() && ::stat(f.real.front().c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  for (const auto& w : through_links(ctx, named_write_targets(strip_dir(seg.words[0].text), seg, is_folder))) {
    if (!w.known || w.text.empty() || (ctx.dir_changed && w.text[0] != '/')) return true;
    PathForms f = path_forms(ctx, w.text);
    if (!f.inside || edit_protected(ctx, f)) return true;
  }
  return false;
}

std::string unknown_word_text(std::string_view written);

// An allow rule covers output redirected to a file only where the edit
// decision would allow writing that file; nothing when it does, else why
// not.
std::optional<std::string> outputs_held(PolicyContext& ctx, const CommandSegment& seg) {
  for (const auto& o : seg.outputs) {
    if (!o.known || o.text.empty()) {
      // Not known when the line is written: asked, for the reason of the
      // file HOME's spelling names.
      std::string t = unknown_word_text(o.text);
      auto home = home_dir();
      if ((t == "~" || t.starts_with("~/")) && home && !home->empty())
        if (PermissionDecision d = decide_path(ctx.rules, ActionKind::edit, home->string() + t.substr(1));
            d.verdict != Verdict::allow)
          return d.reason;
      return "默认询问";
    }
    if (ctx.dir_changed && o.text[0] != '/') return "默认询问";
    PermissionDecision d = decide_path(ctx.rules, ActionKind::edit, o.text);
    if (d.verdict != Verdict::allow) return d.reason;
  }
  return std::nullopt;
}

// An allow rule covers a file redirected into the command only where the
// read decision would allow reading that file without asking (/dev/null
// gives nothing to read).
bool inputs_allowed(PolicyContext& ctx, const CommandSegment& seg) {
  for (const auto& in : seg.inputs) {
    if (!in.known || in.text.empty()) return false;
    if (in.text == "/dev/null") continue;
    if (ctx.dir_changed && in.text[0] != '/') return false;
    if (decide_path(ctx.rules, ActionKind::read, in.text).verdict != Verdict::allow) return false;
  }
  return true;
}

// "git config [options] alias.NAME VALUE" earlier on the line: the alias
// is kept, lower-cased as git compares names, to judge a later "git NAME".
void note_git_alias(PolicyContext& ctx, const CommandSegment& seg) {
  const auto& w = seg.words;
  if (w.empty() || !w[0].known || strip_dir(w[0].text) != "git") return;
  size_t sub = git_subcommand_at(w);
  if (sub >= w.size() || w[sub].text != "config") return;
  for (size_t i = sub + 1; i < w.size(); ++i) {
    if (!w[i].known) continue;
    std::string key = utf8::ascii_lower(w[i].text);
    if (!key.starts_with("alias.") || key.size() <= 6) continue;
    std::string name = key.substr(6);
    size_t eq = name.find('=');
    if (eq != std::string::npos) name.resize(eq);
    bool known = i + 1 < w.size() && w[i + 1].known;
    ctx.git_aliases[name] = known ? std::optional<std::string>(w[i + 1].text) : std::nullopt;
  }
}

// The line a git alias defined earlier on the line runs in place of `seg`;
// nothing when the segment uses no such alias. An alias only known at run
// time gives an empty text.
std::optional<std::string> git_alias_line(PolicyContext& ctx, const CommandSegment& seg) {
  const auto& w = seg.words;
  if (ctx.git_aliases.empty() || w.empty() || !w[0].known || strip_dir(w[0].text) != "git") return std::nullopt;
  size_t sub = git_subcommand_at(w);
  if (sub >= w.size()) return std::nullopt;
  auto it = ctx.git_aliases.find(utf8::ascii_lower(w[sub].text));
  if (it == ctx.git_aliases.end()) return std::nullopt;
  if (!it->second) return std::string();
  std::string line = *it->second;
  if (!line.empty() && line[0] == '!') line.erase(0, 1);  // a shell command
  else line = "git " + line;
  for (size_t i = sub + 1; i < w.size(); ++i) line += " " + w[i].text;
  return line;
}

PermissionDecision decide_bash(const RuleSet& rules, std::string_view line, int depth);

// Options whose value is the folder a command's later relative paths are
// taken from: tar -C, git -C, make -C, --directory, --cwd.
std::optional<std::string_view> base_option_value(const std::vector<sh::ShellWord>& words, size_t& i) {
  const sh::ShellWord& w = words[i];
  if (!w.known) return std::nullopt;
  std::string_view t = w.text;
  for (std::string_view name : {"--directory", "--cwd", "--chdir", "--work-tree"})
    if (t.starts_with(name) && t.size() > name.size() && t[name.size()] == '=') return t.substr(name.size() + 1);
  bool separate = t == "-C";
  for (std::string_view name : {"--directory", "--cwd", "--chdir", "--work-tree"}) separate = separate || t == name;
  if (separate && i + 1 < words.size()) return words[i + 1].known ? std::string_view(words[i + 1].text) : "";
  if (t.size() > 2 && t.starts_with("-C") && (t[2] == '/' || t[2] == '.' || t[2] == '~')) return t.substr(2);
  return std::nullopt;
}

// A word only known at run time as far as it can be read: quotes dropped
// and HOME's spellings read as "~".
std::string unknown_word_text(std::string_view written) {
  std::string t;
  for (char c : written)
    if (c != '"' && c != '\'' && c != '\\') t += c;
  for (std::string_view home : {"${HOME}", "$HOME"})
    for (size_t at; (at = t.find(home)) != std::string::npos;) t.replace(at, home.size(), "~");
  return t;
}

// Whether a path whose folder is not known names a folder of the user's
// secrets by its name (".ssh/id_rsa" after "cd ~").
bool names_secret_folder(std::string_view path) {
  for (const auto& c : split_on(path, '/')) {
    std::string_view name = c;
    size_t cut = name.find_last_of("=@<:");
    if (cut != std::string_view::npos) name = name.substr(cut + 1);
    if (name == ".ssh" || name == ".gnupg") return true;
  }
  return false;
}

// A word only known at run time with the variables the line set to plain
// text, and PWD, spelled out; nothing while it holds another expansion.
std::optional<std::string> spelled_out(PolicyContext& ctx, std::string_view written) {
  const std::string t = unknown_word_text(written);
  std::string out;
  auto name_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (size_t i = 0; i < t.size();) {
    if (t[i] == '`') return std::nullopt;
    if (t[i] != '$') {
      out += t[i++];
      continue;
    }
    const bool braced = t.compare(i, 2, "${") == 0;
    size_t start = i + (braced ? 2 : 1), end = start;
    while (end < t.size() && name_char(t[end])) ++end;
    if (end == start || (braced && (end >= t.size() || t[end] != '}'))) return std::nullopt;
    auto it = ctx.text_vars.find(t.substr(start, end - start));
    if (it == ctx.text_vars.end()) return std::nullopt;
    out += it->second;
    i = braced ? end + 1 : end;
  }
  return out;
}

// The words of a "for NAME in WORDS" loop's list, as written.
std::vector<std::string> for_list_words(std::string_view text) {
  std::vector<std::string> out;
  if (!text.starts_with("for ")) return out;
  size_t in = text.find(" in ");
  if (in == std::string_view::npos) return out;
  std::string word;
  char quote = 0;
  for (size_t i = in + 4; i < text.size(); ++i) {
    char c = text[i];
    if (quote) {
      if (c == quote) quote = 0;
      word += c;
      continue;
    }
    if (c == ';' || c == '\n') break;
    if (c == ' ' || c == '\t') {
      if (!word.empty()) out.push_back(std::move(word));
      word.clear();
      continue;
    }
    if (c == '\'' || c == '"') quote = c;
    word += c;
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// A path as sh reads it after "~" at its start.
std::string from_home(std::string path) {
  if (path == "~" || path.starts_with("~/"))
    if (auto home = home_dir(); home && !home->empty()) return home->string() + path.substr(1);
  return path;
}

bool has_wildcard(std::string_view t) { return t.find_first_of("*?[") != std::string_view::npos; }

// What the words of a segment the safe list does not vouch for may name,
// read every way a program may read them: a file a read deny or ask rule
// covers, or one in (or a folder holding) the user's secrets; and files it
// writes that an edit deny or ask rule covers. Whatever else allows the
// segment (a rule, "always", yolo), these decide as those rules do.
std::optional<SegmentJudgement> held_back_words(PolicyContext& ctx, const CommandSegment& seg) {
  const auto& words = seg.words;
  std::string_view program = words.empty() || !words[0].known ? "" : strip_dir(words[0].text);
  const bool texts = operands_are_texts(seg);
  const bool moves = program == "cd" || program == "pushd";  // names a folder, reads nothing
  std::optional<SegmentJudgement> found;
  std::vector<std::string> bases;
  bool base_unknown = false;
  std::vector<WordReading> readings;
  // True when a deny rule decided.
  auto judge = [&](std::string_view text, bool whole) {
    readings.clear();
    word_readings(text, readings);
    for (auto& r : readings) {
      if (moves || !whole) r.whole = false;
      if ((base_unknown || ctx.dir_changed) && r.path[0] != '/' && r.path[0] != '~' && names_secret_folder(r.path) &&
          !found)
        found = SegmentJudgement{Verdict::ask, kSecretReadReason};
      if ((base_unknown || ctx.dir_changed) && r.path[0] != '/' && r.path[0] != '~' && !found)
        if (const Rule* rule = moved_rule(ctx, r.path, ActionKind::read))
          found = SegmentJudgement{Verdict::ask, "切换目录后的相对路径可能命中规则 " + rule->spec + ",询问"};
      ReadHold h = reading_hold(ctx, r, bases);
      if (h.verdict == Verdict::deny) {
        found = SegmentJudgement{Verdict::deny, "命中 deny 规则 " + h.rule->spec};
        return true;
      }
      if (h.verdict == Verdict::ask && !found)
        found = SegmentJudgement{Verdict::ask, h.rule ? "命中 ask 规则 " + h.rule->spec : kSecretReadReason};
    }
    return false;
  };
  // A word only known at run time, read as far as it can be: as written,
  // with the variables the line set spelled out, and a glob by its matches.
  auto judge_unknown = [&](std::string_view written) {
    std::string text = unknown_word_text(written);
    if (names_secret_folder(text) && !found) found = SegmentJudgement{Verdict::ask, kSecretReadReason};
    if (judge(text, true)) return true;
    if (texts) return false;  // names printed, not files read
    auto spelled = spelled_out(ctx, written);
    if (!spelled || spelled->empty()) return false;
    if (!has_wildcard(*spelled)) return *spelled != text && judge(*spelled, true);
    ReadHold h = glob_hold(ctx, *spelled, bases, base_unknown);
    if (h.verdict == Verdict::deny) {
      found = SegmentJudgement{Verdict::deny, "命中 deny 规则 " + h.rule->spec};
      return true;
    }
    if (h.verdict == Verdict::ask && !found)
      found = SegmentJudgement{Verdict::ask, h.rule         ? "命中 ask 规则 " + h.rule->spec
                                             : h.unexpanded ? std::string(kSearchHeldReason)
                                                            : std::string(kSecretReadReason)};
    return false;
  };
  for (size_t i = 1; i < words.size(); ++i) {
    const sh::ShellWord& w = words[i];
    if (texts && w.known) continue;
    if (auto base = base_option_value(words, i)) {
      if (base->empty()) base_unknown = true;
      else if (*base == "~" || base->starts_with("~/")) {
        if (auto home = home_dir()) bases.push_back(home->string() + std::string(base->substr(1)));
      } else {
        bases.emplace_back(*base);
      }
    }
    if (w.known) {
      if (judge(w.text, true)) return found;
      continue;
    }
    if (judge_unknown(w.text)) return found;
  }
  for (const auto& word : for_list_words(seg.statement ? seg.text : ""))
    if (judge_unknown(word)) return found;
  for (const auto& in : seg.inputs) {
    if (in.known ? in.text != "/dev/null" && judge(in.text, true) : judge_unknown(in.text)) return found;
  }
  // Files it writes, against the rules on edits; beneath a link the line
  // made, where the link leads.
  std::vector<sh::ShellWord> written = named_write_targets(program, seg);
  for (const auto& o : seg.outputs)
    if (std::find(written.begin(), written.end(), o) == written.end()) written.push_back(o);
  for (auto& t : written)
    if (!t.known)
      if (auto spelled = spelled_out(ctx, t.text); spelled && !spelled->empty() && !has_wildcard(*spelled))
        t = sh::ShellWord{from_home(*spelled), true, true};
  for (const auto& t : through_links(ctx, std::move(written))) {
    bool deny = false;
    if (const Rule* r = edit_rule_for(ctx, t, deny)) {
      if (deny) return SegmentJudgement{Verdict::deny, "命中 deny 规则 " + r->spec};
      if (!found) found = SegmentJudgement{Verdict::ask, "命中 ask 规则 " + r->spec};
    }
    if (ctx.dir_changed && t.known && !t.text.empty() && t.text[0] != '/' && t.text[0] != '~' && !found)
      if (const Rule* r = moved_rule(ctx, t.text, ActionKind::edit))
        found = SegmentJudgement{Verdict::ask, "切换目录后的相对路径可能命中规则 " + r->spec + ",询问"};
  }
  if (!found && searches_held_back(ctx, seg)) {
    // Without read rules, only the user's secrets hold a search back: a
    // word only known at run time makes it ask only by what the known
    // words search.
    CommandSegment known = seg;
    if (!has_read_rules(ctx.rules)) std::erase_if(known.words, [](const sh::ShellWord& w) { return !w.known; });
    if (known.words.size() == seg.words.size() || searches_held_back(ctx, known))
      found = SegmentJudgement{Verdict::ask, has_read_rules(ctx.rules) ? kSearchHeldReason : kSecretReadReason};
  }
  return found;
}

// Yolo mode runs what no rule decided, except code given on the line, which
// it asks for as for code the line does not show.
// An editor run with commands on the line or from its input: vim's -c,
// +cmd, --cmd, -S, -s and its ex modes; ex and ed read commands (and "!"
// lines that run a shell) from their input.
bool editor_runs_commands(const CommandSegment& seg) {
  const auto& words = seg.words;
  if (words.empty() || !words[0].known) return false;
  std::string program = utf8::ascii_lower(strip_dir(words[0].text));
  if (program == "ex" || program == "ed" || program == "red") return true;
  if (program != "vim" && program != "vi" && program != "nvim" && program != "view" && program != "gvim") return false;
  for (size_t i = 1; i < words.size(); ++i) {
    const auto& w = words[i];
    if (!w.known) return true;
    const std::string& t = w.text;
    if (t == "--") break;
    if (t.starts_with("+") || t == "--cmd" || t == "-S" || t == "-s" || t == "-u" || t == "--startuptime")
      return true;
    if (t.size() > 1 && t[0] == '-' && t[1] != '-' && t.find_first_of("cSsEeu") != std::string::npos) return true;
  }
  return false;
}

SegmentJudgement yolo_verdict(const CommandSegment& seg) {
  if (runs_code_on_line(seg) || editor_runs_commands(seg)) return {Verdict::ask, kCodeOnLineReason};
  return {Verdict::allow, "yolo 模式放行"};
}

// Why a segment that nothing allowed is asked.
std::string ask_reason(PolicyContext& ctx, const CommandSegment& seg, SafeListVerdict listed, bool rule_held_back) {
  bool git = sh::segment_program(seg) == "git";
  GitHold hold = git && rule_held_back ? ctx.git_hold() : GitHold::none;
  if (listed == SafeListVerdict::repository_reaches || hold == GitHold::reaches_outside)
    return kGitReachesReason;
  if (listed == SafeListVerdict::repository_runs || hold == GitHold::runs_program) return kGitStartsProgramReason;
  if (listed == SafeListVerdict::reads_secret) return kSecretReadReason;
  if (listed == SafeListVerdict::reads_outside) return "项目外读取,询问";
  if (rule_held_back) return kRuleHeldBackReason;
  return "默认询问";
}

// Variables whose value changes nothing about what a command runs or
// which files it opens: locale, time zone, terminal and colours, CI
// markers, log levels.
bool is_neutral_variable(std::string_view name) {
  if (name.starts_with("LC_")) return name.size() > 3;
  for (std::string_view n : {"CI", "NODE_ENV", "LANG", "TZ", "NO_COLOR", "FORCE_COLOR", "TERM", "COLUMNS",
                             "RUST_BACKTRACE", "RUST_LOG", "DEBUG", "PYTHONUNBUFFERED"})
    if (name == n) return true;
  return false;
}

// The segment without assignments in front of it when each sets a neutral
// variable: it is judged as the command alone. Nothing otherwise.
std::optional<CommandSegment> without_neutral_assignments(const CommandSegment& seg) {
  if (!seg.assignments || seg.statement || seg.words.empty()) return std::nullopt;
  if (!std::all_of(seg.assigned.begin(), seg.assigned.end(), is_neutral_variable)) return std::nullopt;
  CommandSegment plain = seg;
  plain.assignments = false;
  plain.assigned.clear();
  return plain;
}

SegmentJudgement decide_segment(PolicyContext& ctx, const CommandSegment& as_written, int depth) {
  const std::optional<CommandSegment> unassigned = without_neutral_assignments(as_written);
  const CommandSegment& written = unassigned ? *unassigned : as_written;
  const RuleSet& rules = ctx.rules;
  if (auto w = dangerous_word(written.text))
    return {Verdict::ask, "命中危险词「" + std::string(*w) + "」,强制询问"};
  const std::optional<CommandSegment> plain = plain_git_form(written);
  const CommandSegment& seg = plain ? *plain : written;
  const KnownWords known = known_words(seg);
  if (auto d = deny_or_ask(rules, written, plain)) return std::move(*d);
  SafeListVerdict listed = safe_list_verdict(ctx, seg);
  if (listed != SafeListVerdict::allowed)
    if (auto h = held_back_words(ctx, seg)) return std::move(*h);
  // In yolo mode, other spellings of the dangerous acts are asked like the
  // dangerous words, and so is what no checkpoint brings back; a deny rule
  // still refuses them.
  if (rules.mode == PermissionMode::yolo) {
    if (auto w = dangerous_act(ctx, written)) return {Verdict::ask, "命中危险词「" + *w + "」,强制询问"};
    if (auto w = unrecoverable_act(ctx, written)) return {Verdict::ask, "检查点无法恢复「" + *w + "」,询问"};
    if (!written.words.empty() && written.words[0].known)
      for (const auto& t : through_links(ctx, named_write_targets(strip_dir(written.words[0].text), written)))
        if (auto missed = checkpoint_misses(ctx, t)) return {Verdict::ask, "检查点无法恢复「" + *missed + "」,询问"};
  }
  // Code the line does not show: no rule, list or mode lets it run unasked.
  if (seg.hidden) return {Verdict::ask, "默认询问"};
  // A git alias defined on the line is judged like the command it runs.
  if (auto alias = git_alias_line(ctx, seg)) {
    if (alias->empty() || depth >= 8) return {Verdict::ask, "默认询问"};
    PermissionDecision d = decide_bash(rules, *alias, depth + 1);
    if (d.verdict != Verdict::allow) return {d.verdict, d.reason};
  }
  // What git runs through an alias of its configuration or of an earlier
  // line, and in yolo mode through a program "git config" named earlier in
  // the run, is judged like that command.
  for (const std::string& line : git_runs(ctx, seg, rules.mode == PermissionMode::yolo)) {
    if (line.empty() || depth >= 8) return {Verdict::ask, "默认询问"};
    PermissionDecision d = decide_bash(rules, line, depth + 1);
    if (d.verdict != Verdict::allow) return {d.verdict, d.reason};
  }
  // A program found through PATH may be one the repository ships.
  bool found_by_path = !seg.words.empty() && seg.words[0].known &&
                       seg.words[0].text.find('/') == std::string::npos &&
                       !sh::is_shell_builtin(seg.words[0].text);
  if (found_by_path && ctx.path_reaches_project()) {
    if (rules.mode == PermissionMode::yolo) return yolo_verdict(seg);
    if (ctx.path_reach() == PathReach::current_folder) return {Verdict::ask, kPathCurrentFolderReason};
    return {Verdict::ask, kPathProjectFolderReason};
  }
  const Basis basis = listed == SafeListVerdict::allowed ? Basis::safe_list : Basis::other;
  bool rule_held_back = false;
  if (!seg.statement && !seg.assignments) {
    const Rule* r = allow_match(rules.allow, known);
    bool session = false;
    if (!r) session = (r = allow_match(rules.session_allow, known)) != nullptr;
    if (r && !has_dangerous_option(ctx, seg, *r) && inputs_allowed(ctx, seg) &&
        !(session && writes_guarded_path(ctx, seg))) {
      std::optional<std::string> output_reason = outputs_held(ctx, seg);
      if (!output_reason) return {Verdict::allow, "命中 allow 规则 " + r->spec, basis};
      // The rule covers the command; what holds it back is where its
      // output goes, as the edit decision says.
      if (listed != SafeListVerdict::allowed && rules.mode != PermissionMode::yolo)
        return {Verdict::ask, *output_reason};
    }
    rule_held_back = r != nullptr;
  }
  if (listed == SafeListVerdict::allowed) return {Verdict::allow, "静态安全清单", basis};
  if (rules.mode == PermissionMode::yolo) return yolo_verdict(seg);
  return {Verdict::ask, ask_reason(ctx, seg, listed, rule_held_back)};
}

// What a contained line of the project needs beyond what every contained
// child may read: the files the user's own git configuration makes git
// read, and the programs outside the system's folders that the line or
// that configuration starts (read and execute of exactly that file). Where
// git-lfs is the filter, the repository's own lfs folder may be written.
// What the repository's configuration names is never granted: another may
// have written it.
//
// Worked out once for the same line's programs, configuration and
// environment, and again only when one of the files and folders it was
// read from changed (PATH's folders, the programs, the user's git files,
// what the project's containment reads).
sandbox::Grants contained_grants(PolicyContext& ctx, const std::vector<CommandSegment>& segments) {
  const fs::path project = ctx.rules.project_root;
  const bool runs_git = std::any_of(segments.begin(), segments.end(), [](const CommandSegment& seg) {
    return !seg.words.empty() && seg.words[0].known && strip_dir(seg.words[0].text) == "git";
  });
  std::vector<std::string> names;
  for (const auto& seg : segments) {
    if (seg.words.empty() || !seg.words[0].known) continue;
    const std::string& name = seg.words[0].text;
    if (name.find('/') != std::string::npos || sh::is_shell_builtin(name)) continue;
    names.push_back(name);
  }
  const GitConfigFacts& facts = ctx.git_facts();
  std::string key = project.string();
  auto add = [&key](std::string_view part) {
    key += '\0';
    key += part;
  };
  add(runs_git ? "git" : "");
  for (const char* var : {"PATH", "HOME", "RIPGREP_CONFIG_PATH", "GNUPGHOME", "XDG_CONFIG_HOME", "GIT_CONFIG_GLOBAL"}) {
    const char* value = std::getenv(var);
    add(value ? std::string("=") + value : "");
  }
  add(facts.names_program() ? "programs" : "");
  add(facts.layout_of);
  add(std::to_string(static_cast<int>(facts.layout.standing)));
  add(facts.layout.common_dir.string());
  for (const std::vector<std::string>* list :
       {&facts.read_files, &facts.commands, &facts.user_programs, &std::as_const(names)}) {
    add("[");
    for (const auto& item : *list) add(item);
  }
  struct KeptGrants {
    WatchedEntries watched;
    sandbox::Grants grants;
  };
  static auto* kept = new std::map<std::string, KeptGrants>;
  if (auto it = kept->find(key); it != kept->end()) {
    if (it->second.watched.unchanged()) return it->second.grants;
    kept->erase(it);
  }
  KeptGrants entry;
  std::optional<WatchScope> scope(std::in_place, entry.watched);
  sandbox::Grants grants = contained_line_grants(project, facts, runs_git);
  for (const std::string& name : names) {
    std::optional<fs::path> program;
    if (auto found = find_program(name)) program = regular_file(*found);
    if (program && ::access(program->c_str(), X_OK) == 0 && !sandbox::can_start(*program, project))
      add_grant(grants.read, *program);
  }
  scope.reset();
  if (entry.watched.usable()) {
    if (kept->size() >= 16) kept->clear();
    entry.grants = grants;
    kept->insert_or_assign(std::move(key), std::move(entry));
  }
  return grants;
}

// The variables the line sets once to plain text, as a statement of its
// own ("f=~/.ssh/id_rsa", "export d='.env'"), with that text; and PWD,
// the project's folder, while the line neither sets it nor changes folders.
void note_text_vars(PolicyContext& ctx, const std::vector<CommandSegment>& segments,
                    const std::map<std::string, int>& sets) {
  for (const auto& seg : segments) {
    if (!seg.statement || seg.assigned.size() != 1 || !seg.words.empty()) continue;
    const std::string& name = seg.assigned[0];
    if (sets.at(name) != 1) continue;
    std::string_view t = seg.text;
    if (t.starts_with("export ")) t.remove_prefix(7);
    if (!t.starts_with(name + "=")) continue;
    std::string_view value = t.substr(name.size() + 1);
    if (value.size() >= 2 && (value[0] == '\'' || value[0] == '"') && value.back() == value[0]) {
      value = value.substr(1, value.size() - 2);
      if (value.find_first_of("'\"$`\\") != std::string_view::npos) continue;
    } else if (value.find_first_of("'\"$`\\(){}<>;&| \t\n") != std::string_view::npos) {
      continue;
    }
    ctx.text_vars.emplace(name, std::string(value));
  }
  if (!ctx.dir_changed && !sets.count("PWD") && !ctx.rules.project_root.empty())
    ctx.text_vars.emplace("PWD", ctx.rules.project_root);
}

// The variables the line sets once, each to what a plain mktemp makes in
// the temporary folder ("f=$(mktemp)", "d=$(mktemp -d)"), and whether it
// sets TMPDIR.
void note_temp_vars(PolicyContext& ctx, const std::vector<CommandSegment>& segments) {
  std::map<std::string, int> sets;
  std::vector<std::string> made;
  for (const auto& seg : segments) {
    for (const auto& v : seg.assigned) ++sets[v];
    if (!seg.statement || seg.assigned.size() != 1 || !seg.words.empty()) continue;
    const std::string& name = seg.assigned[0];
    std::string_view t = seg.text;
    if (!t.starts_with(name + "=$(mktemp") || !t.ends_with(")")) continue;
    std::string_view args = t.substr(name.size() + 9, t.size() - name.size() - 10);
    bool plain = true;
    for (const auto& a : split_on(args, ' '))
      plain = plain && (a.empty() || a == "-d" || a == "-q" || a == "--directory" || a == "--quiet");
    if (plain) made.push_back(name);
  }
  for (auto& v : made)
    if (sets[v] == 1) ctx.temp_vars.push_back(v);
  ctx.tmpdir_set = sets.count("TMPDIR") > 0;
  note_text_vars(ctx, segments, sets);
}

PermissionDecision decide_bash(const RuleSet& rules, std::string_view line, int depth) {
  bool lifted = allowed_whole_line(rules, line);
  if (!lifted && downloads_into_shell(line)) return make(Verdict::deny, kDownloadReason);
  auto segments = sh::split_bash_command(line, 0);
  if (!segments) return make(Verdict::ask, "命令无法解析,fail-closed");
  if (segments->empty()) return make(Verdict::ask, "未识别出命令,保守询问");
  if (!lifted && downloads_into_shell_split(*segments)) return make(Verdict::deny, kDownloadReason);
  PolicyContext ctx(rules);
  ctx.dir_changed = std::any_of(segments->begin(), segments->end(),
                                [](const CommandSegment& s) { return s.changes_dir; });
  note_temp_vars(ctx, *segments);
  auto judge = [&](bool containment_counts) {
    ctx.containment_counts = containment_counts;
    ctx.leaned_on_containment = false;
    ctx.git_aliases.clear();
    ctx.links_made.clear();
    PermissionDecision d = make(Verdict::allow, "全部命令段安全");
    bool all_safe_list = true;
    bool any_git = false;
    for (const auto& seg : *segments) {
      auto [verdict, reason, basis] = decide_segment(ctx, seg, depth);
      all_safe_list = all_safe_list && basis == Basis::safe_list;
      any_git = any_git || (!seg.words.empty() && seg.words[0].known && seg.words[0].text == "git");
      if (verdict > d.verdict) {
        d.verdict = verdict;
        d.reason = "「" + seg.text + "」" + reason;
      }
      d.segments.push_back({seg.text, verdict});
      note_git_alias(ctx, seg);
      note_git_settings(ctx, seg);
      note_links_made(ctx, seg);
    }
    d.contained = d.verdict == Verdict::allow && all_safe_list;
    // git reads the work tree from its top; the other segments were let
    // run because they read only inside the project.
    d.reads_work_tree = d.contained && any_git;
    return d;
  };
  // A yolo line that the safe list refuses runs as today, by the mode.
  PermissionDecision d = judge(sandbox::in_force() && rules.mode != PermissionMode::yolo);
  // A segment that is safe only contained, on a line that will not run
  // contained, is judged again without that.
  if (ctx.leaned_on_containment && !d.contained) d = judge(false);
  if (d.contained) d.grants = contained_grants(ctx, *segments);
  return d;
}

}  // namespace

bool segment_program_is(std::string_view piece, std::string_view name) {
  piece = utf8::trim(piece);
  if (piece.starts_with("sudo ")) piece = utf8::trim_start(piece.substr(5));
  return starts_with_word(piece, name);
}

PermissionDecision decide_search(const RuleSet& rules, std::string_view target) {
  PermissionDecision d = decide_path(rules, ActionKind::read, target);
  if (d.verdict != Verdict::allow) return d;
  // As rg on a command line: asked while a folder of the user's secrets
  // lies below the folder (in every mode), or a read deny or ask rule may
  // match a file below it.
  PolicyContext ctx(rules);
  const sh::ShellWord root{std::string(target.empty() ? "." : target), true, true};
  if (search_may_reach_secret(ctx, root)) return make(Verdict::ask, kSecretReadReason);
  if (search_may_reach_denied(ctx, root)) return make(Verdict::ask, kSearchHeldReason);
  return d;
}

PermissionDecision decide_permission(const RuleSet& rules, ActionKind kind, std::string_view target) {
  // The files and folders kept answers were read from are looked at once
  // per decision.
  StampRound round;
  switch (kind) {
    case ActionKind::read:
    case ActionKind::edit: return decide_path(rules, kind, target);
    case ActionKind::bash: return decide_bash(rules, target, 0);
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
