#include "trust/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fnmatch.h>
#include <map>

#include "base/error.h"
#include "base/file_stamp.h"
#include "base/git_layout.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/utf8.h"
#include "git/index.h"
#include "trust/glob_expansion.h"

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
  // The walk costs a few system calls a component: kept while nothing on
  // the way to the root changed.
  auto& kept = cache.root;
  if (kept && kept->path == rules.project_root && kept->read_from.unchanged()) {
    real_root_ = kept->real;
    root_folder_ = kept->folder;
    root_links_ = kept->links;
    return real_root_;
  }
  WatchedEntries read_from;
  read_from.add_path(rules.project_root);
  struct stat st {};
  bool known = ::stat(rules.project_root.c_str(), &st) == 0;
  WalkEnd end;
  real_root_ = walk_path(rules.project_root, nullptr, -1, 0, &end);
  auto folder = std::make_shared<const UniqueFd>(end.folder);
  // Held only while it is the folder the root's name was found to be.
  struct stat held {};
  if (!known || !folder->valid() || ::fstat(folder->get(), &held) != 0 || held.st_dev != st.st_dev ||
      held.st_ino != st.st_ino)
    folder.reset();
  root_links_ = end.links;
  if (known && real_root_) root_folder_ = folder;
  // A root not there yet is kept too, until a name on the way to it is made.
  if (real_root_ && read_from.usable())
    kept = RootVerdict{rules.project_root, std::move(read_from), *real_root_, end.links, std::move(folder)};
  else
    kept.reset();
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

namespace {

// The folders of the user's secrets, resolved once per HOME: kept while
// HOME names the same text and nothing on the way to each folder changed
// (a folder replaced by a link, or made since, is resolved again).
struct SecretFolders {
  std::string home;
  WatchedEntries read_from;
  std::shared_ptr<const std::vector<std::vector<std::string>>> folders;
};

constexpr const char* kSecretNames[] = {".ssh", ".gnupg", ".kiv"};

}  // namespace

const std::vector<std::vector<std::string>>& PolicyContext::secret_folders() {
  if (secret_folders_) return *secret_folders_;
  static auto* kept = new SecretFolders;
  static const auto none = std::make_shared<const std::vector<std::vector<std::string>>>();
  auto home = home_dir();
  if (!home || home->empty() || home->string()[0] != '/') {
    secret_folders_ = none;
    return *secret_folders_;
  }
  const std::string h = home->string();
  if (!kept->folders || kept->home != h || !kept->read_from.unchanged()) {
    SecretFolders fresh{h, {}, nullptr};
    std::vector<std::vector<std::string>> folders;
    {
      WatchScope scope(fresh.read_from);
      for (const char* name : kSecretNames) {
        std::string folder = h + "/" + name;
        watch_path(folder);
        folders.push_back(components(folder));
        if (auto real = real_components(folder); real && *real != folders.back()) folders.push_back(std::move(*real));
      }
    }
    fresh.folders = std::make_shared<const std::vector<std::vector<std::string>>>(std::move(folders));
    *kept = std::move(fresh);
  } else {
    watch_all(kept->read_from);
  }
  secret_folders_ = kept->folders;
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

namespace {

PathForms work_out_path_forms(PolicyContext& ctx, std::string_view target);

}  // namespace

PathForms path_forms(PolicyContext& ctx, std::string_view target) {
  for (const auto& [seen, forms] : ctx.forms_seen)
    if (seen == target) return *forms;
  auto forms = std::make_shared<const PathForms>(work_out_path_forms(ctx, target));
  ctx.forms_seen.emplace_back(std::string(target), forms);
  return *forms;
}

namespace {

PathForms work_out_path_forms(PolicyContext& ctx, std::string_view target) {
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

}  // namespace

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

std::string_view literal_prefix(std::string_view pattern);

// The names of the files and folders below `dir`, bounded; nothing past
// the bound. Links are not followed.
std::optional<std::set<std::string>> names_below(const std::string& dir) {
  constexpr size_t kMaxEntries = 4000, kMaxDepth = 16;
  std::set<std::string> names;
  std::vector<std::pair<std::string, size_t>> todo{{dir, 0}};
  size_t seen = 0;
  while (!todo.empty()) {
    auto [folder, depth] = todo.back();
    todo.pop_back();
    UniqueDir d(::opendir(folder.c_str()));
    if (!d) continue;
    while (const dirent* e = ::readdir(d.get())) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (++seen > kMaxEntries) return std::nullopt;
      names.emplace(name);
      bool sub = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        sub = ::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (sub) {
        if (depth + 1 >= kMaxDepth) return std::nullopt;
        todo.emplace_back(folder + "/" + std::string(name), depth + 1);
      }
    }
  }
  return names;
}

}  // namespace

const Rule* moved_rule(PolicyContext& ctx, std::string_view relative, ActionKind kind) {
  // The last name that is not "." or "..": those name a folder, and a read
  // of a folder reads no file of it.
  std::string leaf;
  for (const auto& part : split_on(std::string(relative), '/'))
    if (part == "..") leaf.clear();
    else if (!part.empty() && part != ".") leaf = part;
  if (leaf.empty()) return nullptr;
  for (const auto* list : {&ctx.rules.deny, &ctx.rules.ask})
    for (const auto& r : *list) {
      if (r.kind != kind || !r.matcher.glob) continue;
      std::string_view source = r.matcher.glob->source();
      while (source.size() > 1 && source.back() == '/') source.remove_suffix(1);
      size_t slash = source.rfind('/');
      std::string last(slash == std::string_view::npos ? source : source.substr(slash + 1));
      if (last.find_first_of("{\\") == std::string::npos && last.find("**") == std::string::npos) {
        if (::fnmatch(last.c_str(), leaf.c_str(), 0) == 0) return &r;
        continue;
      }
      // A pattern covering a whole folder: a file read below it exists and
      // is looked up by its name (a folder not walked to the end, or none
      // named, may hold it); a file written may be new.
      if (kind != ActionKind::read) return &r;
      std::string_view prefix = literal_prefix(source);
      size_t cut = prefix.rfind('/');
      if (cut == std::string_view::npos || cut == 0) return &r;
      std::string folder(prefix.substr(0, cut));
      if (folder.starts_with("~/")) {
        auto home = home_dir();
        if (!home || home->empty()) return &r;
        folder = home->string() + folder.substr(1);
      } else if (folder[0] != '/') {
        if (ctx.rules.project_root.empty()) return &r;
        folder = ctx.rules.project_root + "/" + folder;
      }
      auto it = ctx.names_below.find(folder);
      if (it == ctx.names_below.end()) it = ctx.names_below.emplace(folder, names_below(folder)).first;
      if (!it->second || it->second->count(leaf)) return &r;
    }
  return nullptr;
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

bool search_may_reach_secret(PolicyContext& ctx, const ShellWord& root) {
  if (ctx.secret_folders().empty()) return false;
  if (!root.known || (ctx.dir_changed && (root.text.empty() || root.text[0] != '/'))) return true;
  // HOME's secrets, where a search may walk into them (from the project at
  // or above HOME, or from a folder above the project).
  return holds_secret(ctx, path_forms(ctx, root.text));
}

namespace {

// One ignore file's patterns, as git reads them: blank lines and comments
// dropped, trailing blanks cut, "!" negating, a trailing "/" for folders
// only, a "/" elsewhere anchoring the pattern at the file's folder.
struct IgnorePattern {
  std::string text;
  bool negated = false, folders_only = false, anchored = false;
};

std::vector<IgnorePattern> ignore_patterns(const std::string& file) {
  std::vector<IgnorePattern> out;
  std::string body;
  try {
    body = read_regular_file(file, 256 * 1024);
  } catch (const Error&) {
    return out;
  }
  for (auto& line : split_on(body, '\n')) {
    if (out.size() >= 4096) break;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r') &&
           !(line.size() > 1 && line[line.size() - 2] == '\\'))
      line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    IgnorePattern p;
    if (line[0] == '!') {
      p.negated = true;
      line.erase(0, 1);
    } else if (line.starts_with("\\!") || line.starts_with("\\#")) {
      line.erase(0, 1);
    }
    if (!line.empty() && line.back() == '/') {
      p.folders_only = true;
      line.pop_back();
    }
    p.anchored = line.find('/') != std::string::npos;
    if (!line.empty() && line[0] == '/') line.erase(0, 1);
    if (line.empty()) continue;
    p.text = std::move(line);
    out.push_back(std::move(p));
  }
  return out;
}

bool ignore_matches(const IgnorePattern& p, const std::string& rel, bool folder) {
  if (p.folders_only && !folder) return false;
  if (!p.anchored) {
    std::string_view leaf = rel;
    if (size_t slash = leaf.rfind('/'); slash != std::string_view::npos) leaf = leaf.substr(slash + 1);
    return ::fnmatch(p.text.c_str(), std::string(leaf).c_str(), 0) == 0;
  }
  // "**" crosses folders; without it a wildcard stays within one.
  int flags = p.text.find("**") == std::string::npos ? FNM_PATHNAME : 0;
  return ::fnmatch(p.text.c_str(), rel.c_str(), flags) == 0;
}

// Whether git ignores `parts` (components below the work tree's top) by
// its own patterns: the last pattern matching it decides. `folders` holds
// the patterns of each folder from the top down, read as needed.
bool ignored_by_patterns(const std::vector<std::vector<IgnorePattern>>& folders, const std::vector<std::string>& parts,
                         size_t n, bool folder) {
  bool ignored = false;
  for (size_t d = 0; d < folders.size() && d < n; ++d) {
    std::string rel;
    for (size_t k = d; k < n; ++k) rel += (rel.empty() ? "" : "/") + parts[k];
    for (const auto& p : folders[d])
      if (ignore_matches(p, rel, folder)) ignored = !p.negated;
  }
  return ignored;
}


// What the ignore files of one category say of an entry.
enum class IgnoreMatch { none, ignored, kept };

// The last pattern matching decides; `unsure` is set when a pattern
// with "**" matched, which this reader matches more loosely than git.
IgnoreMatch last_match(const std::vector<IgnorePattern>& patterns, const std::string& rel, bool folder,
                       IgnoreMatch m, bool& unsure) {
  for (const auto& p : patterns)
    if (ignore_matches(p, rel, folder)) {
      m = p.negated ? IgnoreMatch::kept : IgnoreMatch::ignored;
      unsure = unsure || p.text.find("**") != std::string::npos;
    }
  return m;
}

std::string joined_from(const std::vector<std::string>& parts, size_t from) {
  std::string rel;
  for (size_t k = from; k < parts.size(); ++k) rel += (rel.empty() ? "" : "/") + parts[k];
  return rel;
}

// What a search leaves out of the folders it walks, by its view: grep's
// globs, and rg's hidden names and ignore files. rg reads its ignore files
// as its own precedence goes: a match in a .rgignore over one in a .ignore
// over one in a .gitignore (git's only inside a repository), then
// info/exclude, then the user's global excludes file; in each category
// the deepest folder's last matching pattern. A name none of them matches
// is left out when it is hidden; one a pattern keeps is read.
class SearchSkips {
 public:
  SearchSkips(PolicyContext& ctx, const SearchView& view) : view_(view) {
    if (!view.honours_ignores) return;
    const GitConfigFacts& facts = ctx.git_facts();
    const GitLayout& layout = facts.layout;
    if (layout.standing != GitStanding::none && !layout.work_tree.empty()) {
      git_ = true;
      base_ = components(layout.work_tree.string());
      exclude_ = ignore_patterns(layout.common_dir.empty() ? layout.work_tree.string() + "/.git/info/exclude"
                                                           : (layout.common_dir / "info/exclude").string());
      std::string global = git_excludes_file(facts, true, ctx.rules.project_root);
      if (!global.empty()) global_ = ignore_patterns(global);
    } else if (const auto& real_root = ctx.real_root()) {
      base_ = *real_root;
    }
  }

  // Whether the entry at `parts` (real components), met in a folder the
  // search entered, is left out.
  bool skips(const std::vector<std::string>& parts, bool folder) {
    if (parts.empty()) return false;
    const std::string& name = parts.back();
    if (!view_.globs.empty() && grep_globs_skip(view_, name, folder)) return true;
    IgnoreMatch m = IgnoreMatch::none;
    bool unsure = false;
    if (view_.honours_ignores && !base_.empty() && is_under(parts, base_) && parts.size() > base_.size()) {
      // git's files count up to the nearest folder holding a ".git": a
      // repository nested below the top has its own (its info/exclude and
      // the global file are not taken for it here).
      size_t repo = base_.size();
      for (size_t d = base_.size() + 1; d < parts.size(); ++d)
        if (folder_patterns(parts, d).has_git) repo = d;
      for (size_t cat : {size_t{2}, size_t{1}, size_t{0}}) {
        if (m != IgnoreMatch::none || (cat == 0 && !git_)) break;
        for (size_t d = cat == 0 ? repo : base_.size(); d < parts.size(); ++d)
          m = last_match(folder_patterns(parts, d).files[cat], joined_from(parts, d), folder, m, unsure);
      }
      if (m == IgnoreMatch::none && git_ && repo == base_.size()) {
        m = last_match(exclude_, joined_from(parts, base_.size()), folder, m, unsure);
        if (m == IgnoreMatch::none) m = last_match(global_, joined_from(parts, base_.size()), folder, m, unsure);
      }
    }
    // Past the bound of folders read, a pattern not read may keep it.
    if (over_ || unsure) return false;
    if (m == IgnoreMatch::ignored) return true;
    return m == IgnoreMatch::none && view_.skips_hidden && name.size() > 1 && name[0] == '.';
  }

  // Whether the search from `root` leaves out `parts` or a folder on the
  // way to it.
  bool skips_path(const std::vector<std::string>& root, const std::vector<std::string>& parts, bool folder) {
    if (!is_under(parts, root)) return false;
    for (size_t k = root.size() + 1; k <= parts.size(); ++k) {
      std::vector<std::string> sub(parts.begin(), parts.begin() + static_cast<long>(k));
      if (skips(sub, k < parts.size() || folder)) return true;
    }
    return false;
  }

 private:
  struct Patterns {
    std::array<std::vector<IgnorePattern>, 3> files;  // .gitignore, .ignore, .rgignore
    bool has_git = false;                             // a ".git" of a repository of its own
  };
  // The ignore files of the folder of `parts`' first `n` components.
  const Patterns& folder_patterns(const std::vector<std::string>& parts, size_t n) {
    static const Patterns none;
    std::string dir = join_components(std::vector<std::string>(parts.begin(), parts.begin() + static_cast<long>(n)),
                                      0, true);
    if (auto it = folders_.find(dir); it != folders_.end()) return it->second;
    if (folders_.size() >= 256) {
      over_ = true;
      return none;
    }
    Patterns p;
    if (git_) {
      p.files[0] = ignore_patterns(dir + "/.gitignore");
      struct stat st {};
      p.has_git = ::lstat((dir + "/.git").c_str(), &st) == 0;
    }
    p.files[1] = ignore_patterns(dir + "/.ignore");
    p.files[2] = ignore_patterns(dir + "/.rgignore");
    return folders_.emplace(dir, std::move(p)).first->second;
  }

  const SearchView& view_;
  bool git_ = false;
  bool over_ = false;  // more folders than are read: nothing is left out
  std::vector<std::string> base_;
  std::vector<IgnorePattern> exclude_, global_;
  std::map<std::string, Patterns> folders_;
};

}  // namespace

namespace {

constexpr size_t kMaxWalkEntries = 4000;
constexpr size_t kMaxWalkDepth = 48;

// The texts a file at `parts` is matched against, as path_forms gives them.
void entry_texts(PolicyContext& ctx, const std::vector<std::string>& parts, const std::vector<std::string>* real_root,
                 std::vector<std::string>& out) {
  out.clear();
  out.push_back(join_components(parts, 0, true));
  if (real_root && is_under(parts, *real_root) && parts.size() > real_root->size()) {
    std::string rel = join_components(parts, real_root->size(), false);
    out.push_back(rel);
    out.push_back(ctx.root_text() + "/" + rel);
  }
}

bool rule_matches_any(const Rule& r, const std::vector<std::string>& texts) {
  for (const auto& t : texts)
    if (rule_matches(r, ActionKind::read, t)) return true;
  return false;
}

// Whether a file or folder `r` matches exists at or below `start` (real
// components): a walk that follows no link, leaves git folders out unless
// the rule names one, and counts as a match when it meets its bound.
constexpr size_t kMaxKeptWalkFolders = 64;
constexpr size_t kMaxKeptWalks = 16;

bool rule_path_below_walk(PolicyContext& ctx, const Rule& r, const std::vector<std::string>& start,
                          QuietWalk* kept, SearchSkips* skips);

// The walk, skipped while a walk of the same folder for the same rule found
// nothing and nothing it read changed since. A walk leaving out what
// ignore files say is not kept: they change without their folder.
bool rule_path_below(PolicyContext& ctx, const Rule& r, const std::vector<std::string>& start, SearchSkips* skips,
                     const SearchView* view) {
  if (view && view->honours_ignores) return rule_path_below_walk(ctx, r, start, nullptr, skips);
  std::string key = r.matcher.glob->source() + '\0' + join_components(start, 0, true);
  if (view) key += '\0' + view->key();
  auto& walks = ctx.cache.quiet_walks;
  if (auto it = walks.find(key); it != walks.end()) {
    if (it->second.read_from.unchanged()) return false;
    walks.erase(it);
  }
  QuietWalk walk;
  // The start is looked up by name: it may be replaced.
  walk.read_from.add_path(join_components(start, 0, true));
  if (rule_path_below_walk(ctx, r, start, &walk, skips)) return true;
  if (walk.read_from.usable() && walk.folders > 0 && walk.folders <= kMaxKeptWalkFolders) {
    if (walks.size() >= kMaxKeptWalks) walks.clear();
    walks.emplace(std::move(key), std::move(walk));
  }
  return false;
}

bool rule_path_below_walk(PolicyContext& ctx, const Rule& r, const std::vector<std::string>& start,
                          QuietWalk* kept, SearchSkips* skips) {
  const auto& real_root = ctx.real_root();
  const std::vector<std::string>* rr = real_root ? &*real_root : nullptr;
  const bool into_git = r.matcher.glob->source().find(".git") != std::string::npos;
  std::vector<std::string> texts;
  size_t seen = 0;
  struct Pending {
    std::vector<std::string> parts;
  };
  std::vector<Pending> stack;
  stack.push_back({start});
  while (!stack.empty()) {
    Pending cur = std::move(stack.back());
    stack.pop_back();
    std::string dir = join_components(cur.parts, 0, true);
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    // Watched before it is read; a walk of too many folders is not kept.
    if (kept && ++kept->folders <= kMaxKeptWalkFolders) kept->read_from.add(dir);
    while (struct dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (++seen > kMaxWalkEntries) {
        ::closedir(d);
        return true;
      }
      cur.parts.emplace_back(name);
      bool folder = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        folder = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      // What the search leaves out it neither reads nor enters.
      if (skips && skips->skips(cur.parts, folder)) {
        cur.parts.pop_back();
        continue;
      }
      entry_texts(ctx, cur.parts, rr, texts);
      if (rule_matches_any(r, texts)) {
        ::closedir(d);
        return true;
      }
      if (folder && (into_git || utf8::ascii_lower(name) != ".git")) {
        if (cur.parts.size() - start.size() >= kMaxWalkDepth) {
          ::closedir(d);
          return true;
        }
        stack.push_back({cur.parts});
      }
      cur.parts.pop_back();
    }
    ::closedir(d);
  }
  return false;
}

// git_index_may_list for the project, kept while the project's .git entry,
// the layout, the git folder's names and the index files stay the same.
bool index_may_list(PolicyContext& ctx, const std::string& leaf) {
  const std::string& root = ctx.rules.project_root;
  auto [it, fresh] = ctx.cache.index_answers.try_emplace(root + '\0' + leaf);
  IndexAnswer& kept = it->second;
  if (!fresh && kept.read_from.unchanged()) return kept.may_list;
  kept = IndexAnswer{};
  WatchScope scope(kept.read_from);
  watch_path(root + "/.git");
  const GitLayout layout = find_git_layout(root);
  if (layout.git_dir.is_absolute()) {
    // Watched before they are read: the folder for an index renamed into
    // place or a split index's shared part made beside it.
    const std::string git_dir = layout.git_dir.string();
    watch_path(git_dir);
    watch_path(git_dir + "/index");
    if (DIR* d = ::opendir(git_dir.c_str())) {
      while (struct dirent* e = ::readdir(d))
        if (std::string_view(e->d_name).starts_with("sharedindex.")) watch_path(git_dir + "/" + e->d_name);
      ::closedir(d);
    } else {
      watch_give_up();
    }
  } else if (!root.empty() && root[0] == '/') {
    watch_path(root);
  } else {
    watch_give_up();
  }
  kept.may_list = git_index_may_list(root, leaf);
  return kept.may_list;
}

// The last component of a pattern when it has no special character: the
// name of every file it matches.
std::optional<std::string> literal_leaf(std::string_view pattern) {
  size_t slash = pattern.rfind('/');
  std::string_view leaf = slash == std::string_view::npos ? pattern : pattern.substr(slash + 1);
  if (leaf.empty() || leaf.find_first_of("*?[{\\") != std::string_view::npos) return std::nullopt;
  return std::string(leaf);
}

// Whether a file `r` matches may lie at or below the search root `f`:
// nothing below can match when the pattern's literal folder lies beside
// the root; else the files there are looked for. For git, a file the
// index does not list is none git shows (a pattern naming its files by
// name is looked up there).
bool rule_reachable(PolicyContext& ctx, const Rule& r, const PathForms& f, bool git, SearchSkips* skips,
                    const SearchView* view) {
  const std::string& source = r.matcher.glob->source();
  for (const auto* forms : {&f.real, &f.lexical})
    for (const auto& form : *forms)
      if (rule_matches(r, ActionKind::read, form)) return true;
  std::string_view lp = literal_prefix(source);
  bool whole_literal = lp.size() == source.size();
  size_t slash = lp.rfind('/');
  std::string_view dir = whole_literal ? lp : slash == std::string_view::npos ? std::string_view() : lp.substr(0, slash);
  const auto& real_root = ctx.real_root();
  std::vector<std::string> anchor;
  if (!dir.empty() && dir[0] == '/') {
    auto real = real_components(dir);
    if (!real) return true;
    anchor = std::move(*real);
  } else {
    if (!real_root) return true;
    auto real = dir.empty() ? std::optional(*real_root) : real_components(dir, &*real_root);
    if (!real) return true;
    anchor = std::move(*real);
  }
  if (f.real.empty() || f.real.front().empty() || f.real.front()[0] != '/') return true;
  auto root = components(f.real.front());
  if (!is_under(root, anchor) && !is_under(anchor, root)) return false;  // beside the root
  if (git)
    if (auto leaf = literal_leaf(source)) return index_may_list(ctx, *leaf);
  if (whole_literal) {
    struct stat st {};
    return is_under(anchor, root) && ::lstat(join_components(anchor, 0, true).c_str(), &st) == 0 &&
           !(skips && skips->skips_path(root, anchor, S_ISDIR(st.st_mode)));
  }
  if (is_under(root, anchor)) return rule_path_below(ctx, r, root, skips, view);
  if (is_under(anchor, root)) {
    if (skips && skips->skips_path(root, anchor, true)) return false;
    return rule_path_below(ctx, r, anchor, skips, view);
  }
  return false;
}

}  // namespace

bool search_may_reach_denied(PolicyContext& ctx, const ShellWord& root, bool git, const SearchView* view) {
  const RuleSet& rules = ctx.rules;
  if (!root.known || (ctx.dir_changed && (root.text.empty() || root.text[0] != '/')))
    return has_read_rules(rules) || !ctx.secret_folders().empty();
  if (search_may_reach_secret(ctx, root)) return true;
  if (!has_read_rules(rules)) return false;
  PathForms f = path_forms(ctx, root.text);
  if (view && !view->skips_any()) view = nullptr;
  std::optional<SearchSkips> skips;
  if (view) skips.emplace(ctx, *view);
  for (const auto* list : {&rules.deny, &rules.ask})
    for (const auto& r : *list)
      if (r.kind == ActionKind::read && r.matcher.glob &&
          rule_reachable(ctx, r, f, git, skips ? &*skips : nullptr, view))
        return true;
  return false;
}

}  // namespace kiv

namespace kiv {

namespace {

constexpr size_t kMaxReadings = 96;

void add_reading(std::string_view t, bool whole, std::vector<WordReading>& out) {
  if (t.empty() || out.size() >= kMaxReadings) return;
  for (auto& r : out)
    if (r.path == t) {
      r.whole = r.whole || whole;
      return;
    }
  out.push_back({std::string(t), whole});
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decoded(std::string_view t) {
  std::string out;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '%' && i + 2 < t.size() && hex_digit(t[i + 1]) >= 0 && hex_digit(t[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(t[i + 1]) * 16 + hex_digit(t[i + 2]));
      i += 2;
    } else {
      out += t[i];
    }
  }
  return out;
}

// The readings of one piece of a word; `depth` bounds the values taken
// from values.
void piece_readings(std::string_view t, bool whole, int depth, std::vector<WordReading>& out) {
  if (t.empty() || depth > 4 || out.size() >= kMaxReadings) return;
  add_reading(t, whole, out);
  if (t[0] == '@' || t[0] == '<') piece_readings(t.substr(1), whole, depth + 1, out);
  if (t.size() > 7 && utf8::ascii_lower(t.substr(0, 7)) == "file://") {
    std::string rest = percent_decoded(t.substr(7));
    if (utf8::ascii_lower(std::string_view(rest).substr(0, 10)) == "localhost/") rest.erase(0, 9);
    size_t query = rest.find_first_of("?#");
    if (query != std::string::npos) rest.resize(query);
    piece_readings(rest, whole, depth + 1, out);
    return;
  }
  if (size_t eq = t.find('='); eq != std::string_view::npos) piece_readings(t.substr(eq + 1), whole, depth + 1, out);
  // "name@FILE" (curl's --data-urlencode), "user@host:path".
  if (size_t at = t.find('@'); at != std::string_view::npos && at > 0)
    piece_readings(t.substr(at + 1), whole, depth + 1, out);
  // "rev:path", "host:path"; a URL's "//host" is no path.
  if (size_t colon = t.find(':'); colon != std::string_view::npos && t.substr(colon + 1, 2) != "//")
    piece_readings(t.substr(colon + 1), whole, depth + 1, out);
  // "-oFILE": any letter may be one taking the rest as its value.
  if (t.size() > 2 && t[0] == '-' && t[1] != '-')
    for (size_t k = 2; k < t.size() && out.size() < kMaxReadings; ++k) piece_readings(t.substr(k), false, depth + 1, out);
}

}  // namespace

void word_readings(std::string_view text, std::vector<WordReading>& out) {
  piece_readings(text, true, 0, out);
  // Strings inside the word: split at blanks, quotes, brackets and commas.
  constexpr std::string_view kCuts = " \t\n'\"`(),;[]{}";
  if (text.find_first_of(kCuts) == std::string_view::npos) return;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find_first_of(kCuts, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) piece_readings(text.substr(start, end - start), false, 1, out);
    start = end + 1;
  }
}

namespace {

// Whether a form of `f` is the folder that holds a folder of the user's
// secrets (HOME): a command given it may take the secrets as relative
// names ("tar -C ~ -cO .ssh").
bool parent_of_secret(PolicyContext& ctx, const PathForms& f) {
  for (const auto* forms : {&f.real, &f.lexical})
    for (const auto& form : *forms) {
      if (form.empty() || form[0] != '/') continue;
      auto parts = components(form);
      for (const auto& secret : ctx.secret_folders())
        if (parts.size() + 1 == secret.size() && is_under(secret, parts)) return true;
    }
  return false;
}

// The forms of a path as written only (no link followed): for pieces read
// from inside a word, where a walk for each would cost too much.
PathForms lexical_forms(PolicyContext& ctx, std::string_view target) {
  PathForms f;
  const std::string& root = ctx.rules.project_root;
  std::string joined = !target.empty() && target[0] == '/' ? std::string(target) : root + "/" + std::string(target);
  bool absolute = !joined.empty() && joined[0] == '/';
  auto lex = components(joined);
  f.lexical.push_back(join_components(lex, 0, absolute));
  const auto& rc = ctx.root_components();
  if (absolute == (!root.empty() && root[0] == '/') && is_under(lex, rc)) {
    f.lexical.push_back(join_components(lex, rc.size(), false));
    f.inside = true;
  }
  f.real = f.lexical;
  return f;
}

}  // namespace

ReadHold reading_hold(PolicyContext& ctx, const WordReading& r, const std::vector<std::string>& bases) {
  ReadHold hold;
  std::vector<std::string> texts = {r.path};
  const std::string& p = r.path;
  if (p == "~" || p.starts_with("~/")) {
    if (auto home = home_dir(); home && !home->empty() && home->string()[0] == '/')
      texts.push_back(home->string() + p.substr(1));
  }
  if (p[0] != '/' && p[0] != '~')
    for (const auto& b : bases) texts.push_back(b + "/" + p);
  const bool rules = has_read_rules(ctx.rules);
  for (const auto& t : texts) {
    PathForms f = r.whole ? path_forms(ctx, t) : lexical_forms(ctx, t);
    if (rules) {
      if (const Rule* x = first_match(ctx.rules.deny, ActionKind::read, f.real, f.lexical))
        return {Verdict::deny, x};
      if (const Rule* x = first_match(ctx.rules.ask, ActionKind::read, f.real, f.lexical); x && !hold.rule)
        hold = {Verdict::ask, x};
    }
    if (hold.verdict == Verdict::allow && (names_secret(ctx, f) || (r.whole && parent_of_secret(ctx, f))))
      hold.verdict = Verdict::ask;
  }
  return hold;
}

namespace {

bool has_wildcard(std::string_view t) { return t.find_first_of("*?[") != std::string_view::npos; }

// Whether a glob component may match the name of a folder of the user's
// secrets.
bool may_name_secret(const std::string& component) {
  if (!has_wildcard(component)) return false;
  for (const char* name : kSecretNames)
    if (::fnmatch(component.c_str(), name, FNM_PERIOD) == 0) return true;
  return false;
}

}  // namespace

ReadHold glob_hold(PolicyContext& ctx, std::string_view pattern, const std::vector<std::string>& bases,
                   bool folder_unknown) {
  ReadHold hold;
  std::string p(pattern);
  auto home = home_dir();
  const bool home_known = home && !home->empty() && home->string()[0] == '/';
  if (p == "~" || p.starts_with("~/")) {
    if (!home_known) folder_unknown = true;
    else p = home->string() + p.substr(1);
  }
  const bool relative = p.empty() || p[0] != '/';
  auto parts = split_on(p, '/');
  auto any_secret_name = [&] {
    return std::any_of(parts.begin(), parts.end(), [](const std::string& c) { return may_name_secret(c); });
  };
  if (relative && (folder_unknown || ctx.dir_changed)) {
    if (any_secret_name()) hold.verdict = Verdict::ask;
    return hold;
  }
  // A component sh matches in HOME itself: against the secret folders'
  // names, whatever the folder holds now.
  if (home_known) {
    const std::vector<std::string> home_parts = components(home->string());
    std::vector<std::string> folder = relative ? ctx.root_components() : std::vector<std::string>{};
    const auto& real_root = ctx.real_root();
    bool real_home = relative && real_root && home_parts == *real_root;
    for (const auto& c : parts) {
      if (c.empty() || c == ".") continue;
      if ((folder == home_parts || real_home) && may_name_secret(c)) {
        hold.verdict = Verdict::ask;
        break;
      }
      real_home = false;
      if (has_wildcard(c)) break;  // beyond it, the matches are judged
      if (c == "..") {
        if (!folder.empty()) folder.pop_back();
      } else {
        folder.push_back(c);
      }
    }
  }
  std::vector<ShellWord> matches;
  if (!expand_glob(ctx, ShellWord{p, false, true}, matches, true)) {
    // Not expanded here: asked where a rule or a secret folder may hold a match back.
    if (any_secret_name()) hold.verdict = Verdict::ask;
    else if (has_read_rules(ctx.rules)) hold = {Verdict::ask, nullptr, true};
    return hold;
  }
  // A match that is a plain file in a folder reached without a link is
  // read as written; the others have their links followed (a walk each).
  std::map<std::string, bool, std::less<>> plain_folders;
  const std::string& root = ctx.rules.project_root;
  for (const auto& m : matches) {
    std::string full = m.text[0] == '/' ? m.text : root + "/" + m.text;
    size_t slash = full.rfind('/');
    std::string folder = slash == 0 ? "/" : full.substr(0, slash);
    auto it = plain_folders.find(folder);
    if (it == plain_folders.end()) {
      auto real = real_components(folder);
      it = plain_folders.emplace(folder, real && *real == components(folder)).first;
    }
    struct stat st {};
    bool plain = it->second && ::lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    ReadHold h = reading_hold(ctx, WordReading{m.text, !plain}, bases);
    if (h.verdict == Verdict::deny) return h;
    if (h.verdict == Verdict::ask && !hold.rule) hold = h;
  }
  return hold;
}

const Rule* edit_rule_for(PolicyContext& ctx, const ShellWord& w, bool& deny) {
  deny = false;
  if (!w.known || w.text.empty()) return nullptr;
  PathForms f = path_forms(ctx, w.text);
  if (const Rule* x = first_match(ctx.rules.deny, ActionKind::edit, f.real, f.lexical)) {
    deny = true;
    return x;
  }
  return first_match(ctx.rules.ask, ActionKind::edit, f.real, f.lexical);
}

}  // namespace kiv

namespace kiv {

namespace {

}  // namespace

std::optional<std::string> checkpoint_misses(PolicyContext& ctx, const ShellWord& w) {
  if (!w.known || w.text.empty() || (ctx.dir_changed && w.text[0] != '/')) return std::nullopt;
  PathForms f = path_forms(ctx, w.text);
  if (!f.inside || f.real.size() < 2) return std::nullopt;
  const std::string& rel = f.real[1];
  for (const auto* forms : {&f.real, &f.lexical})
    for (const auto& form : *forms)
      for (const auto& c : split_on(form, '/'))
        if (utf8::ascii_lower(c) == ".git") return rel;
  // An existing file that git ignores by a pattern naming it, not a folder
  // above it, and does not track.
  struct stat st {};
  if (::lstat(f.real.front().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const GitLayout layout = find_git_layout(ctx.rules.project_root);
  if (layout.standing == GitStanding::none || layout.work_tree.empty()) return std::nullopt;
  std::vector<std::string> top = components(layout.work_tree.string());
  std::vector<std::string> file = components(f.real.front());
  if (!is_under(file, top) || file.size() == top.size()) return std::nullopt;
  std::vector<std::string> parts(file.begin() + static_cast<long>(top.size()), file.end());
  std::vector<std::vector<IgnorePattern>> folders;
  std::string dir = layout.work_tree.string();
  // Lowest first: the global excludes file, info/exclude, the top's .gitignore.
  std::string global = git_excludes_file(ctx.git_facts(), false, dir);
  folders.push_back(global.empty() ? std::vector<IgnorePattern>{} : ignore_patterns(global));
  {
    auto exclude = ignore_patterns(layout.common_dir.empty() ? dir + "/.git/info/exclude"
                                                             : (layout.common_dir / "info/exclude").string());
    folders.back().insert(folders.back().end(), exclude.begin(), exclude.end());
  }
  {
    auto own = ignore_patterns(dir + "/.gitignore");
    folders.back().insert(folders.back().end(), own.begin(), own.end());
  }
  for (size_t k = 0; k + 1 < parts.size(); ++k) {
    // A folder git ignores is one a build remakes: not asked.
    if (ignored_by_patterns(folders, parts, k + 1, true)) return std::nullopt;
    dir += "/" + parts[k];
    folders.push_back(ignore_patterns(dir + "/.gitignore"));
  }
  if (!ignored_by_patterns(folders, parts, parts.size(), false)) return std::nullopt;
  if (git_index_may_list(layout.work_tree, parts.back())) return std::nullopt;  // tracked: a checkpoint has it
  return rel;
}

}  // namespace kiv

namespace kiv {

namespace {

// The rest of `t` after a reference to the variable `name` at its start
// ("$name", "${name}"); nothing when it does not start so.
std::optional<std::string_view> after_variable(std::string_view t, std::string_view name) {
  if (t.starts_with("${") && t.substr(2).starts_with(name) && t.substr(2 + name.size()).starts_with("}"))
    return t.substr(name.size() + 3);
  if (t.starts_with("$") && t.substr(1).starts_with(name)) {
    std::string_view rest = t.substr(name.size() + 1);
    if (!rest.empty() && (std::isalnum(static_cast<unsigned char>(rest[0])) || rest[0] == '_')) return std::nullopt;
    return rest;
  }
  return std::nullopt;
}

// A rest that stays beneath the folder before it: no "..", no other expansion.
bool stays_beneath(std::string_view rest) {
  if (rest.find_first_of("$`\\*?[") != std::string_view::npos) return false;
  for (const auto& c : split_on(rest, '/'))
    if (c == "..") return false;
  return rest.empty() || rest[0] == '/' || rest[0] == '.' || rest[0] == '-' || rest[0] == '_' ||
         std::isalnum(static_cast<unsigned char>(rest[0]));
}

}  // namespace

bool in_run_temp(PolicyContext& ctx, const ShellWord& w) {
  if (w.known) return false;
  std::string t;
  for (char c : w.text)
    if (c != '"') t += c;
  for (const auto& v : ctx.temp_vars)
    if (auto rest = after_variable(t, v); rest && stays_beneath(*rest)) return true;
  if (ctx.tmpdir_set) return false;
  const char* tmpdir = std::getenv("TMPDIR");
  if (!tmpdir || tmpdir[0] != '/' || std::string_view(tmpdir) == "/") return false;
  auto rest = after_variable(t, "TMPDIR");
  if (!rest || rest->empty() || (*rest)[0] != '/' || !stays_beneath(*rest)) return false;
  // The folder TMPDIR names, its links followed, must hold the file.
  auto folder = real_components(tmpdir);
  auto file = real_components(std::string(tmpdir) + std::string(*rest));
  return folder && file && !folder->empty() && file->size() > folder->size() && is_under(*file, *folder);
}

}  // namespace kiv
