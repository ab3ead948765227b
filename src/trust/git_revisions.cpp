#include "trust/git_revisions.h"

#include <sys/stat.h>

#include <algorithm>
#include <string_view>

#include "trust/paths.h"

namespace kiv {

namespace {

bool has_wildcard(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

bool is_hex(std::string_view s) {
  if (s.size() < 4 || s.size() > 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

bool ends_with(std::string_view s, std::string_view e) {
  return s.size() >= e.size() && s.substr(s.size() - e.size()) == e;
}

// Whether a revision surely names a commit (its diff is the whole tree's),
// rather than an object that may be a file's contents (an id, "X^{blob}").
// Names of refs count as commits.
bool names_commit(std::string_view rev) {
  if (rev.find("..") != std::string_view::npos || rev[0] == '^') return true;
  if (ends_with(rev, "^{commit}") || rev.find("^{/") != std::string_view::npos) return true;
  if (ends_with(rev, "^@") || ends_with(rev, "^!")) return true;
  if (rev.find("@{") != std::string_view::npos && ends_with(rev, "}")) return true;
  // "X~2", "X^", "X^2", "X^-1": a walk from a commit.
  size_t end = rev.size();
  while (end > 0 && rev[end - 1] >= '0' && rev[end - 1] <= '9') --end;
  if (end > 0 && rev[end - 1] == '-') --end;
  if (end > 0 && (rev[end - 1] == '~' || rev[end - 1] == '^')) return true;
  if (is_hex(rev) || rev.find("^{") != std::string_view::npos) return false;
  return true;
}

bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

std::string git_work_tree_top(const std::string& dir) {
  std::string cur = dir;
  for (int guard = 0; guard < 256 && !cur.empty(); ++guard) {
    struct stat st;
    std::string dotgit = cur + "/.git";
    if (::stat(dotgit.c_str(), &st) == 0 &&
        (S_ISREG(st.st_mode) ||
         (S_ISDIR(st.st_mode) && exists(dotgit + "/HEAD") && exists(dotgit + "/objects") && exists(dotgit + "/refs"))))
      return cur;
    if (cur == "/") break;
    size_t slash = cur.rfind('/');
    if (slash == std::string::npos) break;
    cur = slash == 0 ? "/" : cur.substr(0, slash);
  }
  return "";
}

GitReadTargets git_read_targets(const std::vector<sh::ShellWord>& before,
                                const std::vector<sh::ShellWord>& after,
                                const std::string& project_root, const std::string& top) {
  GitReadTargets t;
  bool pathspec = false, spelled_path = false, commit = false;
  // A path inside a revision or the index: from the top of the work tree,
  // unless it begins with "./" or "../" (then from where git runs).
  auto object_path = [&](std::string_view p) {
    std::string path(p);
    bool from_here = path == "." || path == ".." || path.rfind("./", 0) == 0 || path.rfind("../", 0) == 0;
    if (!from_here && !top.empty() && top != project_root) path = path.empty() ? top : top + "/" + path;
    if (path.empty()) path = ".";
    t.paths.push_back({path, true, true});
    spelled_path = true;
  };
  auto add_pathspec = [&](const sh::ShellWord& w) {
    pathspec = true;
    // Magic (":(glob)", ":(icase)", ":!", ":/") and wildcards may match any
    // file; the written text is still confined.
    if (!w.text.empty() && w.text[0] == ':') {
      t.whole_tree = true;
      return;
    }
    if (has_wildcard(w.text)) t.whole_tree = true;
    t.paths.push_back(w);
  };
  for (const auto& w : before) {
    const std::string& x = w.text;
    if (x.empty()) continue;
    if (x[0] == ':') {
      // ":/text" is the newest commit whose message matches (or, as a
      // pathspec, a path from the top); ":(magic)", ":!", ":^" are pathspecs.
      if (x.size() == 1 || x[1] == '/' || x[1] == '(' || x[1] == '!' || x[1] == '^') {
        t.whole_tree = true;
        continue;
      }
      // ":path" and ":N:path" name a file in the index; as a pathspec
      // ":path" is the path from here.
      bool stage = x.size() >= 3 && x[2] == ':' && x[1] >= '0' && x[1] <= '3';
      std::string_view p = std::string_view(x).substr(stage ? 3 : 1);
      object_path(p);
      t.paths.push_back({std::string(p), true, true});
      continue;
    }
    // "rev:path": the first colon outside braces ("HEAD^{/fix: x}:a").
    size_t colon = std::string::npos;
    int depth = 0;
    for (size_t i = 0; i < x.size() && colon == std::string::npos; ++i) {
      if (x[i] == '{') ++depth;
      else if (x[i] == '}' && depth > 0) --depth;
      else if (x[i] == ':' && depth == 0) colon = i;
    }
    if (colon != std::string::npos) {
      object_path(std::string_view(x).substr(colon + 1));
      continue;
    }
    // A revision or a path, as git tells them apart: a path when it names
    // a file (or holds a wildcard), else a revision.
    if (has_wildcard(x) || exists(x[0] == '/' ? x : project_root + "/" + x)) {
      add_pathspec(w);
      continue;
    }
    // Still confined as a path: it may name a file by the time git runs.
    t.paths.push_back(w);
    if (names_commit(x)) commit = true;
    else t.whole_tree = true;
  }
  for (const auto& w : after) add_pathspec(w);
  // Without a path to keep to, a commit's diff (or the default one) shows
  // every file.
  if (!pathspec && (commit || !spelled_path)) t.whole_tree = true;
  return t;
}

namespace {

// Options of git log that never make it print a file's contents: the
// revision walk, the commit's own text, and listings of names and counts.
// Matched exactly, with or without "=value"; a shortened name counts as
// showing contents.
constexpr std::string_view kContentFreeLongs[] = {
    "oneline", "graph", "stat", "numstat", "shortstat", "dirstat", "dirstat-by-file", "cumulative",
    "summary", "name-only", "name-status", "raw", "compact-summary", "stat-width", "stat-name-width",
    "stat-graph-width", "stat-count", "abbrev", "no-abbrev", "abbrev-commit", "no-abbrev-commit", "format",
    "pretty", "decorate", "no-decorate", "decorate-refs", "decorate-refs-exclude", "clear-decorations",
    "source", "max-count", "skip", "since", "after", "until", "before", "author", "committer", "grep-reflog",
    "grep", "all-match", "invert-grep", "regexp-ignore-case", "basic-regexp", "extended-regexp",
    "fixed-strings", "perl-regexp", "remove-empty", "merges", "no-merges", "min-parents", "max-parents",
    "no-min-parents", "no-max-parents", "first-parent", "exclude-first-parent-only", "not", "all",
    "branches", "tags", "remotes", "glob", "exclude", "reflog", "alternate-refs", "single-worktree",
    "ignore-missing", "bisect", "cherry-mark", "cherry-pick", "left-only", "right-only", "cherry",
    "walk-reflogs", "merge", "boundary", "simplify-by-decoration", "show-pulls", "full-history", "dense",
    "sparse", "simplify-merges", "ancestry-path", "no-walk", "do-walk", "date-order", "author-date-order",
    "topo-order", "reverse", "mailmap", "no-mailmap", "use-mailmap", "no-use-mailmap", "log-size", "follow",
    "encoding", "expand-tabs", "no-expand-tabs", "no-notes", "relative-date", "date", "parents", "children",
    "left-right", "count", "no-patch", "color", "no-color", "no-renames", "find-renames", "find-copies",
    "find-copies-harder", "break-rewrites", "relative", "no-relative", "no-ext-diff", "no-textconv",
    "quiet", "exit-code", "null", "diff-filter", "no-diff-merges"};

// Letters of git log that leave contents out; those in kValueShorts take
// the rest of the word as their value (-n5, -M50%).
constexpr std::string_view kContentFreeShorts = "siEFPgztnMCBl";
constexpr std::string_view kValueShorts = "nMCBl";

bool content_free(std::string_view w) {
  if (w.size() > 1 && w[0] == '-' && w[1] != '-') {
    if (std::all_of(w.begin() + 1, w.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;  // -5
    for (size_t k = 1; k < w.size(); ++k) {
      if (kContentFreeShorts.find(w[k]) == std::string_view::npos) return false;
      if (kValueShorts.find(w[k]) != std::string_view::npos) return true;
    }
    return true;
  }
  std::string_view name = w.substr(2, w.find('=') == std::string_view::npos ? std::string_view::npos : w.find('=') - 2);
  for (auto l : kContentFreeLongs)
    if (l == name) return true;
  return false;
}

}  // namespace

GitContent git_prints_content(std::string_view sub, const std::vector<sh::ShellWord>& words, size_t from) {
  if (sub == "diff" || sub == "log" || sub == "show") return git_content(sub, words, from);
  GitContent c;
  auto any = [&](std::initializer_list<std::string_view> names) {
    for (size_t i = from; i < words.size(); ++i)
      for (auto n : names)
        if (!words[i].known || words[i].text == n || (n.starts_with("--") && words[i].text.starts_with(std::string(n) + "=")))
          return true;
    return false;
  };
  if (sub == "cat-file") {
    // Everything but the object's type, size or existence prints it; an
    // object named by its id may be any file's.
    c.shown = !(words.size() > from && words[from].known &&
                (words[from].text == "-t" || words[from].text == "-s" || words[from].text == "-e"));
    for (size_t i = from; i < words.size() && c.shown; ++i) {
      const sh::ShellWord& w = words[i];
      bool type = w.text == "blob" || w.text == "tree" || w.text == "commit" || w.text == "tag";
      bool option = !w.text.empty() && w.text[0] == '-';
      if (!w.known || (!option && !type && w.text.find(':') == std::string::npos)) c.whole_tree = true;
    }
    if (any({"--batch", "--batch-check", "--batch-command", "--batch-all-objects"})) c.whole_tree = c.shown = true;
  } else if (sub == "stash") {
    c.shown = from < words.size() && words[from].known && words[from].text == "show" &&
              any({"-p", "--patch", "-u", "--include-untracked", "--only-untracked"});
    c.whole_tree = c.shown;
  } else if (sub == "format-patch" || sub == "archive" || sub == "bundle") {
    // Every file a commit touched, to standard output or to files of the
    // project the line may read next.
    c.shown = c.whole_tree = true;
  }
  return c;
}

GitContent git_content(std::string_view sub, const std::vector<sh::ShellWord>& words, size_t from) {
  GitContent c;
  bool full_diff = false;
  c.shown = sub != "log";
  for (size_t i = from; i < words.size(); ++i) {
    const sh::ShellWord& w = words[i];
    if (!w.known) {
      c.shown = true;  // may turn into any option
      continue;
    }
    const std::string& t = w.text;
    if (t == "--") break;
    if (t.size() < 2 || t[0] != '-') continue;
    std::string_view name = std::string_view(t).substr(0, t.find('='));
    if (name.size() >= 3 && std::string_view("--full-diff").substr(0, name.size()) == name) full_diff = true;
    if (!content_free(t)) c.shown = true;
  }
  c.whole_tree = c.shown && full_diff;
  return c;
}

GitReadTargets git_word_targets(PolicyContext& ctx, const std::vector<sh::ShellWord>& words, size_t from,
                                bool whole_tree) {
  std::vector<sh::ShellWord> before, after;
  bool paths = false;
  for (size_t i = from; i < words.size(); ++i) {
    const sh::ShellWord& w = words[i];
    if (!w.known) continue;  // judged with the options
    if (!paths && w.text == "--") {
      paths = true;
      continue;
    }
    if (!paths && w.text.size() > 1 && w.text[0] == '-') continue;
    (paths ? after : before).push_back(w);
  }
  GitReadTargets t = git_read_targets(before, after, ctx.rules.project_root, git_work_tree_top(ctx.rules.project_root));
  t.whole_tree = t.whole_tree || whole_tree;
  return t;
}

bool git_spellings_reach_denied(PolicyContext& ctx, const std::vector<sh::ShellWord>& words, size_t from,
                                bool whole_tree) {
  if (!has_read_rules(ctx.rules)) return false;
  GitReadTargets t = git_word_targets(ctx, words, from, whole_tree);
  for (const auto& p : t.paths)
    if (read_rule_matches(ctx, p) || search_may_reach_denied(ctx, p, true)) return true;
  return t.whole_tree && search_may_reach_denied(ctx, {".", true, true}, true);
}

}  // namespace kiv
