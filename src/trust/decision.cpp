#include "trust/decision.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>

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
#include "trust/sh/bash_split.h"
#include "trust/sh/nested_commands.h"

namespace kiv {

using sh::CommandSegment;

const char* const kPathCurrentFolderReason = "PATH 含当前目录或相对目录,询问";
const char* const kPathProjectFolderReason = "PATH 含项目内目录,询问";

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
  PolicyContext ctx(rules);
  PathForms f = path_forms(ctx, target);
  if (auto d = match_path_rules(rules, kind, f)) return std::move(*d);
  if (rules.mode == PermissionMode::yolo) return make(Verdict::allow, "yolo 模式放行");
  if (kind == ActionKind::read)
    return f.inside ? contained(make(Verdict::allow, "项目内读取")) : make(Verdict::ask, "项目外读取,询问");
  if (!f.inside) return make(Verdict::ask, "项目外编辑,询问");
  // Writing the repository's hooks or configuration (also a file its
  // configuration includes, or a hooks folder or program it names), or the
  // project's own policy file, amounts to running commands: keep asking for
  // those.
  const std::vector<std::string> written = {f.real.empty() ? "" : f.real.front(), f.lexical.front()};
  if (rules.mode == PermissionMode::accept_edits && !f.protected_path &&
      !git_config_includes_file(rules.project_root, written, ctx.cache.git) &&
      !git_config_names_file(rules.project_root, written, ctx.cache.git))
    return contained(make(Verdict::allow, "acceptEdits:项目内编辑放行"));
  return make(Verdict::ask, "项目内编辑,默认询问");
}


// ---------------------------------------------------------------------------
// Rules on a command's words.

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

const Rule* text_match(const std::vector<Rule>& list, const CommandSegment& seg, const KnownWords& known) {
  for (const auto& r : list)
    if (rule_matches(r, ActionKind::bash, seg.text) || rule_matches(r, ActionKind::bash, known.prefix))
      return &r;
  return nullptr;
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

// An allow rule covers output redirected to a file only where the edit
// decision would allow writing that file.
bool outputs_allowed(PolicyContext& ctx, const CommandSegment& seg) {
  for (const auto& o : seg.outputs) {
    if (!o.known || o.text.empty()) return false;
    if (ctx.dir_changed && o.text[0] != '/') return false;
    if (decide_path(ctx.rules, ActionKind::edit, o.text).verdict != Verdict::allow) return false;
  }
  return true;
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

// The index of git's subcommand, after its global options; words.size()
// when there is none or it is only known at run time.
size_t git_subcommand_at(const std::vector<sh::ShellWord>& words) {
  size_t i = 1;
  while (i < words.size() && words[i].known && !words[i].text.empty() && words[i].text[0] == '-') ++i;
  return i < words.size() && words[i].known ? i : words.size();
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

// Yolo mode runs what no rule decided, except code given on the line, which
// it asks for as for code the line does not show.
// What one segment's verdict rests on: the safe list (it only reads, so it
// runs contained, whatever rule also allows it) or anything else.
enum class Basis { safe_list, other };

struct SegmentJudgement {
  Verdict verdict;
  std::string reason;
  Basis basis = Basis::other;
};

SegmentJudgement yolo_verdict(const CommandSegment& seg) {
  if (runs_code_on_line(seg)) return {Verdict::ask, "默认询问"};
  return {Verdict::allow, "yolo 模式放行"};
}

SegmentJudgement decide_segment(PolicyContext& ctx, const CommandSegment& written, int depth) {
  const RuleSet& rules = ctx.rules;
  if (auto w = dangerous_word(written.text))
    return {Verdict::ask, "命中危险词「" + std::string(*w) + "」,强制询问"};
  const std::optional<CommandSegment> plain = plain_git_form(written);
  const CommandSegment& seg = plain ? *plain : written;
  const KnownWords known = known_words(seg);
  std::optional<KnownWords> written_known;
  if (plain) written_known = known_words(written);
  for (const CommandSegment* form : {&written, &seg}) {
    const KnownWords& k = form == &seg ? known : *written_known;
    if (const Rule* r = text_match(rules.deny, *form, k)) return {Verdict::deny, "命中 deny 规则 " + r->spec};
    if (const Rule* r = text_match(rules.ask, *form, k)) return {Verdict::ask, "命中 ask 规则 " + r->spec};
    if (!plain) break;  // the segment reads as written
  }
  // Other spellings of the dangerous acts are asked like the dangerous
  // words, a deny rule still refusing them.
  if (auto w = dangerous_act(ctx, written)) return {Verdict::ask, "命中危险词「" + *w + "」,强制询问"};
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
  SafeListVerdict listed = safe_list_verdict(ctx, seg);
  const Basis basis = listed == SafeListVerdict::allowed ? Basis::safe_list : Basis::other;
  if (!seg.statement && !seg.assignments) {
    const Rule* r = allow_match(rules.allow, known);
    if (!r) r = allow_match(rules.session_allow, known);
    if (r && !has_dangerous_option(ctx, seg, *r) && outputs_allowed(ctx, seg) && inputs_allowed(ctx, seg))
      return {Verdict::allow, "命中 allow 规则 " + r->spec, basis};
  }
  if (listed == SafeListVerdict::allowed) return {Verdict::allow, "静态安全清单", basis};
  if (rules.mode == PermissionMode::yolo) return yolo_verdict(seg);
  if (listed == SafeListVerdict::reads_outside) return {Verdict::ask, "项目外读取,询问"};
  return {Verdict::ask, "默认询问"};
}

// What a contained line of the project needs beyond what every contained
// child may read: the files the user's own git configuration makes git
// read, and the programs outside the system's folders that the line or
// that configuration starts (read and execute of exactly that file). Where
// git-lfs is the filter, the repository's own lfs folder may be written.
// What the repository's configuration names is never granted: another may
// have written it.
sandbox::Grants contained_grants(PolicyContext& ctx, const std::vector<CommandSegment>& segments) {
  const fs::path project = ctx.rules.project_root;
  sandbox::Grants grants = contained_line_grants(project, git_config_facts(ctx.rules.project_root, ctx.cache.git));
  for (const auto& seg : segments) {
    if (seg.words.empty() || !seg.words[0].known) continue;
    const std::string& name = seg.words[0].text;
    if (name.find('/') != std::string::npos || sh::is_shell_builtin(name)) continue;
    std::optional<fs::path> program;
    if (auto found = find_program(name)) program = regular_file(*found);
    if (program && ::access(program->c_str(), X_OK) == 0 && !sandbox::can_start(*program, project))
      add_grant(grants.read, *program);
  }
  return grants;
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
  auto judge = [&](bool containment_counts) {
    ctx.containment_counts = containment_counts;
    ctx.leaned_on_containment = false;
    ctx.git_aliases.clear();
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
  if (d.verdict != Verdict::allow || rules.mode == PermissionMode::yolo) return d;
  // As rg on a command line: asked while a read deny or ask rule may match
  // a file below the folder.
  PolicyContext ctx(rules);
  if (search_may_reach_denied(ctx, {std::string(target.empty() ? "." : target), true, true}))
    return make(Verdict::ask, "默认询问");
  return d;
}

PermissionDecision decide_permission(const RuleSet& rules, ActionKind kind, std::string_view target) {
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
