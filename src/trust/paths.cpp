#include "trust/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/paths.h"
#include "base/text.h"
#include "base/utf8.h"

namespace kiv {

using sh::ShellWord;

namespace {
bool is_under(const std::vector<std::string>& path, const std::vector<std::string>& root);
std::vector<std::string> components(std::string_view path);
}  // namespace

PolicyContext::PolicyContext(const RuleSet& r)
    : rules(r), cache(r.cache ? *r.cache : *(r.cache = std::make_shared<PolicyCache>())) {}

namespace {

// Where a walk ended: the symbolic links it followed, and the descriptor
// of the folder it ends in (the caller's to close; -1 when it ends in a
// file or below a missing component).
struct WalkEnd {
  int links = 0;
  int folder = -1;
};

std::optional<std::vector<std::string>> walk_path(std::string_view path, const std::vector<std::string>* start,
                                                  int start_folder, int links, WalkEnd* end);

}  // namespace

const std::optional<std::vector<std::string>>& PolicyContext::real_root() {
  if (root_resolved_) return real_root_;
  root_resolved_ = true;
  // The walk costs a few system calls a component; the folder it ends in
  // is checked instead while it is still the same folder.
  struct stat st {};
  bool known = ::stat(rules.project_root.c_str(), &st) == 0;
  auto& kept = cache.root;
  if (known && kept && kept->path == rules.project_root && kept->dev == st.st_dev && kept->ino == st.st_ino) {
    real_root_ = kept->real;
    root_folder_ = kept->folder;
    root_links_ = kept->links;
    return real_root_;
  }
  WalkEnd end;
  real_root_ = walk_path(rules.project_root, nullptr, -1, 0, &end);
  auto folder = std::make_shared<const UniqueFd>(end.folder);
  // Held only while it is the folder the root's name was found to be.
  struct stat held {};
  if (!known || !folder->valid() || ::fstat(folder->get(), &held) != 0 || held.st_dev != st.st_dev ||
      held.st_ino != st.st_ino)
    folder.reset();
  root_links_ = end.links;
  if (known && real_root_) {
    root_folder_ = folder;
    kept = RootVerdict{rules.project_root, st.st_dev, st.st_ino, *real_root_, end.links, std::move(folder)};
  } else {
    kept.reset();
  }
  return real_root_;
}

const GitConfigFacts& PolicyContext::git_facts() {
  if (!git_facts_) git_facts_ = git_config_facts(rules.project_root, cache.git);
  return *git_facts_;
}

bool PolicyContext::git_names_program() { return git_facts().names_program(); }

bool PolicyContext::git_reaches_outside() { return git_facts().reaches_outside(); }

GitHold PolicyContext::git_hold() {
  if (git_reaches_outside()) return GitHold::reaches_outside;
  if (git_names_program()) return GitHold::runs_program;
  return GitHold::none;
}

const std::vector<std::vector<std::string>>& PolicyContext::secret_folders() {
  if (secret_folders_) return *secret_folders_;
  secret_folders_.emplace();
  auto home = home_dir();
  if (!home || home->empty() || home->string()[0] != '/') return *secret_folders_;
  for (const char* name : {".ssh", ".gnupg", ".kiv"}) {
    std::string folder = home->string() + "/" + name;
    secret_folders_->push_back(components(folder));
    if (auto real = real_components(folder); real && *real != secret_folders_->back())
      secret_folders_->push_back(std::move(*real));
  }
  return *secret_folders_;
}

PathReach PolicyContext::path_reach() {
  if (path_reach_) return *path_reach_;
  const char* value = std::getenv("PATH");
  std::string path = value ? value : "";
  auto& kept = cache.path;
  if (kept && kept->path == path && kept->root == rules.project_root) {
    path_reach_ = kept->reaches;
    return kept->reaches;
  }
  PathReach reaches = PathReach::none;
  for (const auto& entry : split_on(path, ':')) {
    if (entry.empty() || entry[0] != '/') {
      reaches = PathReach::current_folder;  // the current directory, or a folder below it
      break;
    }
    auto real = real_components(entry);
    const auto& root = real_root();
    if (!real || !root || is_under(*real, *root)) {
      reaches = PathReach::project_folder;
      break;
    }
  }
  path_reach_ = reaches;
  kept = PathVerdict{std::move(path), rules.project_root, reaches};
  return reaches;
}

namespace {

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

}  // namespace

const std::vector<std::string>& PolicyContext::root_components() {
  if (!root_components_) root_components_ = components(rules.project_root);
  return *root_components_;
}

const std::string& PolicyContext::root_text() {
  if (!root_text_) root_text_ = normalize(rules.project_root);
  return *root_text_;
}

namespace {

constexpr size_t kMaxOpenComponents = 256;

// The folders of the walk so far: slot k stands for the folder of the
// first k components. A folder is opened (O_PATH) only when a name is
// looked up in it, so that the last component of a path costs no open.
class FolderWalk {
 public:
  FolderWalk() { slots_.push_back({"", kUnopened, false}); }
  ~FolderWalk() { reset(0); }
  FolderWalk(const FolderWalk&) = delete;
  FolderWalk& operator=(const FolderWalk&) = delete;

  // Starts at the real path `start`; `held` is its folder, used but not
  // closed, or -1 to open the path now.
  bool start_at(const std::vector<std::string>& start, int held) {
    for (const auto& c : start)
      if (!enter(c, true)) return false;
    if (held < 0) return top() >= 0;
    Slot& s = slots_.back();
    s.fd = held;
    s.borrowed = true;
    return true;
  }
  bool below_file() const { return slots_.back().fd == kFile; }
  // The top folder's descriptor, opened now if need be; -1 on an error.
  int top() { return open_slot(slots_.size() - 1); }
  void pop() {
    if (slots_.size() > 1) reset(slots_.size() - 1);
  }
  void to_root() { reset(1); }
  // Enters `name` below the top (the component exists: its type was
  // checked before); false past the bound on components.
  bool enter(std::string_view name, bool folder) {
    if (slots_.size() >= kMaxOpenComponents) return false;
    slots_.push_back({std::string(name), folder ? kUnopened : kFile, false});
    return true;
  }
  // The top folder's descriptor, handed over to the caller; -1 when the
  // top is no folder or cannot be opened.
  int release_top() {
    if (below_file() || top() < 0) return -1;
    Slot& s = slots_.back();
    int fd = s.borrowed ? ::fcntl(s.fd, F_DUPFD_CLOEXEC, 0) : s.fd;
    if (!s.borrowed) s.fd = kUnopened;
    return fd;
  }

 private:
  static constexpr int kFile = -1;
  static constexpr int kUnopened = -2;
  struct Slot {
    std::string name;
    int fd;
    bool borrowed;
  };

  int open_slot(size_t k) {
    if (slots_[k].fd == kFile) return -1;
    size_t first = k + 1;  // slots first..k are still to open
    while (first > 0 && slots_[first - 1].fd == kUnopened) --first;
    for (size_t m = first; m <= k; ++m) {
      int fd = m == 0 ? ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)
                      : ::openat(slots_[m - 1].fd, slots_[m].name.c_str(),
                                 O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return -1;
      slots_[m].fd = fd;
    }
    return slots_[k].fd;
  }
  void reset(size_t keep) {
    while (slots_.size() > keep) {
      const Slot& s = slots_.back();
      if (s.fd >= 0 && !s.borrowed) ::close(s.fd);
      slots_.pop_back();
    }
  }
  std::vector<Slot> slots_;
};

// The walk goes one component at a time from an opened folder, so that no
// absolute text has to fit PATH_MAX. Any error other than "does not exist"
// gives nothing: the caller treats the path as outside.
std::optional<std::vector<std::string>> walk_path(std::string_view path, const std::vector<std::string>* start,
                                                  int start_folder, int links, WalkEnd* end) {
  FolderWalk walk;
  std::vector<std::string> cur;
  if (start) {
    if (!walk.start_at(*start, start_folder)) return std::nullopt;
    cur = *start;
  }
  std::vector<std::string> pending = split_on(path, '/');
  std::reverse(pending.begin(), pending.end());
  bool missing = false;
  while (!pending.empty()) {
    std::string c = std::move(pending.back());
    pending.pop_back();
    if (c.empty() || c == ".") continue;
    if (!missing && walk.below_file()) return std::nullopt;  // ENOTDIR
    if (c == "..") {
      if (!cur.empty()) cur.pop_back();
      if (!missing) walk.pop();
      continue;
    }
    if (!missing) {
      int dir = walk.top();
      if (dir < 0) return std::nullopt;
      struct stat st;
      if (::fstatat(dir, c.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return std::nullopt;
        missing = true;
      } else if (S_ISLNK(st.st_mode)) {
        if (++links > 40) return std::nullopt;
        std::string target(4096, '\0');
        ssize_t n = ::readlinkat(dir, c.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<size_t>(n) >= target.size()) return std::nullopt;
        target.resize(static_cast<size_t>(n));
        if (!target.empty() && target[0] == '/') {
          cur.clear();
          walk.to_root();
        }
        auto parts = split_on(target, '/');
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_back(std::move(*it));
        continue;
      } else if (!walk.enter(c, S_ISDIR(st.st_mode))) {
        return std::nullopt;
      }
    }
    cur.push_back(std::move(c));
  }
  if (end) {
    end->links = links;
    end->folder = missing ? -1 : walk.release_top();
  }
  return cur;
}

}  // namespace

std::optional<std::vector<std::string>> real_components(
    std::string_view path, const std::vector<std::string>* start) {
  return walk_path(path, start, -1, 0, nullptr);
}

namespace {

// .git anywhere, .kiv and kiv.toml at the top of the project. Letter case is
// ignored: on a file system that ignores it, .GIT/config is the same file.
bool is_protected(const std::vector<std::string>& path, const std::vector<std::string>& root) {
  if (path.size() == root.size()) return false;
  for (size_t i = root.size(); i < path.size(); ++i)
    if (utf8::ascii_lower(path[i]) == ".git") return true;
  if (utf8::ascii_lower(path[root.size()]) == ".kiv") return true;
  return path.size() == root.size() + 1 && utf8::ascii_lower(path[root.size()]) == "kiv.toml";
}

}  // namespace

PathForms path_forms(PolicyContext& ctx, std::string_view target) {
  const RuleSet& rules = ctx.rules;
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
  const auto& root = ctx.root_components();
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
  const auto& real_root = ctx.real_root();
  // A target below the root is resolved from the project's real path,
  // from the root's folder held open: the same walk as for the joined
  // path, without walking the root's components again.
  bool relative = target.empty() || target[0] != '/';
  std::optional<std::vector<std::string>> real;
  std::string_view written_root = rules.project_root;
  std::string_view rest = target.substr(std::min(target.size(), written_root.size()));
  if (relative && real_root) {
    real = walk_path(target, &*real_root, ctx.real_root_folder(), 0, nullptr);
  } else if (!relative && real_root && ctx.real_root_folder() >= 0 && target.starts_with(written_root) &&
             (rest.empty() || rest[0] == '/' || written_root.back() == '/')) {
    real = walk_path(rest, &*real_root, ctx.real_root_folder(), ctx.real_root_links(), nullptr);
  } else {
    real = real_components(joined);
  }
  if (!real) return f;  // a link loop: no file will be opened
  f.real.push_back(join_components(*real, 0, true));
  if (real_root && is_under(*real, *real_root)) {
    std::string rel = join_components(*real, real_root->size(), false);
    f.real.push_back(rel);
    if (root_absolute) f.real.push_back(rel == "." ? ctx.root_text() : ctx.root_text() + "/" + rel);
    f.inside = lex_inside;
    f.protected_path = f.protected_path || is_protected(*real, *real_root);
  }
  return f;
}

bool names_secret(PolicyContext& ctx, const PathForms& f) {
  for (const auto* forms : {&f.real, &f.lexical})
    for (const auto& form : *forms) {
      if (form.empty() || form[0] != '/') continue;
      auto parts = components(form);
      for (const auto& secret : ctx.secret_folders())
        if (is_under(parts, secret)) return true;
    }
  return false;
}

const Rule* first_match(const std::vector<Rule>& list, ActionKind kind,
                        const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (const auto& r : list) {
    for (const auto& t : a)
      if (rule_matches(r, kind, t)) return &r;
    for (const auto& t : b)
      if (rule_matches(r, kind, t)) return &r;
  }
  return nullptr;
}

ReadAccess read_access(PolicyContext& ctx, const ShellWord& w) {
  if (!w.known || w.text.empty()) return ReadAccess::asked;
  if (w.text == "-") return ReadAccess::readable;  // standard input
  if (ctx.dir_changed && w.text[0] != '/') return ReadAccess::asked;
  PathForms f = path_forms(ctx, w.text);
  if (first_match(ctx.rules.deny, ActionKind::read, f.real, f.lexical)) return ReadAccess::asked;
  if (first_match(ctx.rules.ask, ActionKind::read, f.real, f.lexical)) return ReadAccess::asked;
  if (!f.inside) return ReadAccess::outside;
  if (names_secret(ctx, f)) return ReadAccess::secret;
  // Links are followed to the file itself; a name that does not exist
  // opens nothing.
  struct stat st;
  if (f.real.empty()) return ReadAccess::asked;
  if (f.real.front()[0] != '/') return ReadAccess::readable;  // no project folder to look in
  if (::stat(f.real.front().c_str(), &st) != 0)
    return errno == ENOENT || errno == ENOTDIR ? ReadAccess::readable : ReadAccess::asked;
  return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) ? ReadAccess::readable : ReadAccess::asked;
}

bool readable_without_asking(PolicyContext& ctx, const ShellWord& w) {
  return read_access(ctx, w) == ReadAccess::readable;
}

bool read_rule_matches(PolicyContext& ctx, const ShellWord& w) {
  if (!w.known || w.text.empty() || w.text[0] == '-') return false;
  PathForms f = path_forms(ctx, w.text);
  return first_match(ctx.rules.deny, ActionKind::read, f.real, f.lexical) ||
         first_match(ctx.rules.ask, ActionKind::read, f.real, f.lexical);
}

bool read_held_back(PolicyContext& ctx, const ShellWord& w) {
  if (!w.known || w.text.empty() || w.text[0] == '-') return false;
  PathForms f = path_forms(ctx, w.text);
  return first_match(ctx.rules.deny, ActionKind::read, f.real, f.lexical) ||
         first_match(ctx.rules.ask, ActionKind::read, f.real, f.lexical) || names_secret(ctx, f);
}

bool has_read_rules(const RuleSet& rules) {
  for (const auto* list : {&rules.deny, &rules.ask})
    for (const auto& r : *list)
      if (r.kind == ActionKind::read) return true;
  return false;
}

namespace {

// The part of a glob pattern before its first special character.
std::string_view literal_prefix(std::string_view pattern) {
  size_t special = pattern.find_first_of("*?[{\\");
  return pattern.substr(0, special);
}

}  // namespace

namespace {

// Whether a folder of the user's secrets lies at or below a form of `f`.
bool holds_secret(PolicyContext& ctx, const PathForms& f) {
  for (const auto* forms : {&f.real, &f.lexical})
    for (const auto& form : *forms) {
      if (form.empty() || form[0] != '/') continue;
      auto parts = components(form);
      for (const auto& secret : ctx.secret_folders())
        if (is_under(secret, parts)) return true;
    }
  return false;
}

}  // namespace

bool search_may_reach_denied(PolicyContext& ctx, const ShellWord& root) {
  const RuleSet& rules = ctx.rules;
  if (!root.known || (ctx.dir_changed && (root.text.empty() || root.text[0] != '/')))
    return has_read_rules(rules) || !ctx.secret_folders().empty();
  // HOME's secrets, where a search may walk into them (from the project at
  // or above HOME, or from a folder above the project).
  if (!ctx.secret_folders().empty()) {
    PathForms f = path_forms(ctx, root.text);
    if (holds_secret(ctx, f)) return true;
  }
  if (!has_read_rules(rules)) return false;
  // A pattern beginning with a wildcard ("**/.env") matches below any folder.
  for (const auto* list : {&rules.deny, &rules.ask})
    for (const auto& r : *list)
      if (r.kind == ActionKind::read && r.matcher.glob && literal_prefix(r.matcher.glob->source()).empty())
        return true;
  PathForms f = path_forms(ctx, root.text);
  for (const auto* list : {&rules.deny, &rules.ask}) {
    for (const auto& r : *list) {
      if (r.kind != ActionKind::read || !r.matcher.glob) continue;
      std::string_view lp = literal_prefix(r.matcher.glob->source());
      for (const auto* forms : {&f.real, &f.lexical}) {
        for (const auto& form : *forms) {
          if (form == "." && (lp.empty() || lp[0] != '/')) return true;
          std::string dir = form + "/";
          if (lp.starts_with(dir) || lp == form || form.starts_with(lp)) return true;
          if (rule_matches(r, ActionKind::read, form)) return true;
        }
      }
    }
  }
  return false;
}

}  // namespace kiv
