#include "sandbox/sandbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <tuple>
#include <string>

#include "base/fd.h"
#include "base/file_stamp.h"
#include "base/git_layout.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/utf8.h"
#include "sandbox/platform.h"

namespace kiv::sandbox {

namespace fs = std::filesystem;

namespace {

std::optional<bool>& forced() {
  static std::optional<bool> value;
  return value;
}

std::optional<fs::path> real(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return r;
}

// An answer and everything it was worked out from (see base/file_stamp.h),
// also for answers built on it that are kept elsewhere.
template <class Value>
struct Kept {
  Value value;
  WatchedEntries read_from;
};

// The system's folders every confined child reads, real paths: they do not
// move while kiv runs.
const std::vector<fs::path>& system_paths() {
  static const std::vector<fs::path> paths = [] {
    std::vector<fs::path> out;
    for (const char* sys : {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/etc", "/proc",
                            "/dev/urandom", "/dev/zero"})
      if (auto r = real(sys)) out.push_back(*r);
    return out;
  }();
  return paths;
}

// The environment entries that name the user's git files.
std::string user_git_key() {
  std::string key;
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "GIT_CONFIG_GLOBAL"}) {
    key += env_value(name).value_or("");
    key += '\0';
  }
  return key;
}

// What readable_paths() depends on beyond the project's own folder: the
// git layout's entries, the folders above a project inside a work tree,
// and where the user's git files lie.
std::vector<fs::path> readable_paths_watched(const fs::path& root, const GitLayout& layout) {
  std::vector<fs::path> w = {root, root / ".git"};
  if (layout.standing != GitStanding::none) {
    w.push_back(layout.work_tree / ".git");
    w.push_back(layout.git_dir);
    w.push_back(layout.common_dir);
    for (fs::path dir = root.parent_path(); path_within(dir, layout.work_tree) && dir != dir.parent_path();
         dir = dir.parent_path()) {
      w.push_back(dir);
      if (dir == layout.work_tree) break;
    }
  }
  std::optional<fs::path> home;
  if (auto h = env_value("HOME")) home = fs::path(std::string(*h));
  if (home) w.push_back(*home);
  if (auto x = env_value("XDG_CONFIG_HOME")) w.push_back(fs::path(std::string(*x)) / "git");
  else if (home) w.push_back(*home / ".config/git");
  if (auto g = env_value("GIT_CONFIG_GLOBAL")) w.emplace_back(std::string(*g));
  return w;
}

std::vector<fs::path> work_out_readable_paths(const fs::path& root, Reach reach, const GitLayout& layout);

}  // namespace

namespace {

std::optional<bool>& probed() {
  static std::optional<bool> value;
  return value;
}

}  // namespace

bool in_force() {
  if (forced()) return *forced();
  if (!probed()) probed() = platform::available();
  return *probed();
}

void override_in_force(std::optional<bool> value) {
  forced() = value;
  if (!value) {
    probed().reset();
    platform::try_again();
  }
}

int landlock_abi() { return platform::file_confinement_version(); }

void override_landlock_abi(std::optional<int> abi) { platform::use_version(abi); }

std::string left_open() {
  const int abi = landlock_abi();
  // Before ABI 6 the kernel does not scope signals: kiv delivers them
  // itself, to the line's own processes only.
  if (!in_force() || abi < 1 || abi >= 6) return {};
  return "信号未受内核限定(Landlock ABI " + std::to_string(abi) +
         "):由 kiv 核对后代为投递,隔离的命令只能向自己的进程发信号";
}

std::optional<fs::path> enclosing_work_tree(const fs::path& project_root) {
  auto root = real(project_root);
  if (!root) return std::nullopt;
  GitLayout layout = find_git_layout(*root);
  // A work tree whose top is HOME or above it gets no reach beyond the
  // project, nor one whose git folders belong to another repository.
  if (layout.standing != GitStanding::own || layout.work_tree == *root) return std::nullopt;
  return layout.work_tree;
}

std::vector<fs::path> user_git_files() {
  std::vector<fs::path> candidates;
  if (auto global = env_value("GIT_CONFIG_GLOBAL")) candidates.emplace_back(std::string(*global));
  std::optional<fs::path> home;
  if (auto h = env_value("HOME")) home = fs::path(std::string(*h));
  if (home) candidates.push_back(*home / ".gitconfig");
  std::optional<fs::path> xdg;
  if (auto x = env_value("XDG_CONFIG_HOME")) xdg = fs::path(std::string(*x));
  else if (home) xdg = *home / ".config";
  // git reads its ignore and attribute files there by default, and warns
  // when it may not.
  if (xdg)
    for (const char* name : {"config", "ignore", "attributes"}) candidates.push_back(*xdg / "git" / name);
  std::vector<fs::path> out;
  for (const auto& c : candidates) {
    if (!c.is_absolute()) continue;
    watch_path(c.string());
    struct stat st {};
    // Regular files only, wherever a link leads.
    if (auto r = real(c); r && ::stat(r->c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(*r);
  }
  return out;
}

namespace {

std::vector<fs::path> work_out_readable_paths(const fs::path& root, Reach reach, const GitLayout& layout) {
  std::vector<fs::path> out = {root};
  // A work tree whose top is HOME or above it gets no reach beyond the
  // project, nor one whose git folders belong to another repository.
  if (reach == Reach::work_tree && layout.standing == GitStanding::own && layout.work_tree != root)
    out.push_back(layout.work_tree);
  const auto& sys = system_paths();
  out.insert(out.end(), sys.begin(), sys.end());
  for (const auto& g : layout.folders) out.push_back(g);
  if (layout.standing == GitStanding::own && layout.work_tree != root) {
    // A project in a folder of the work tree: the ".git" file at its top
    // (a linked worktree, a submodule), and the ignore files git and rg
    // read on the way down from the top; files only.
    auto regular = [](const fs::path& p) {
      watch_path(p.string());
      struct stat st {};
      return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    };
    if (regular(layout.work_tree / ".git")) out.push_back(layout.work_tree / ".git");
    for (fs::path dir = root.parent_path(); path_within(dir, layout.work_tree); dir = dir.parent_path()) {
      for (const char* name : {".gitignore", ".ignore", ".rgignore"})
        if (regular(dir / name)) out.push_back(dir / name);
      if (dir == layout.work_tree || dir == dir.parent_path()) break;
    }
  }
  for (auto& f : user_git_files()) out.push_back(std::move(f));
  return out;
}

}  // namespace

std::vector<fs::path> readable_paths(const fs::path& project_root, Reach reach) {
  // Worked out once per project, reach and user, and again only when an
  // entry it was read from changed: every decision on a contained line
  // asks for it.
  static auto* kept = new std::map<std::tuple<std::string, Reach, std::string>, Kept<std::vector<fs::path>>>;
  const auto key = std::make_tuple(project_root.string(), reach, user_git_key());
  if (auto it = kept->find(key); it != kept->end() && it->second.read_from.unchanged()) {
    watch_all(it->second.read_from);
    return it->second.value;
  }
  Kept<std::vector<fs::path>> entry;
  std::optional<fs::path> root;
  {
    WatchScope scope(entry.read_from);
    watch_path(project_root.string());
    root = real(project_root);
    if (root) {
      const GitLayout layout = find_git_layout(*root);
      for (const auto& w : readable_paths_watched(*root, layout)) watch_path(w.string());
      entry.value = work_out_readable_paths(*root, reach, layout);
    }
  }
  if (!root) {
    kept->erase(key);
    watch_give_up();
    std::vector<fs::path> out = system_paths();
    for (auto& f : user_git_files()) out.push_back(std::move(f));
    return out;
  }
  auto& slot = (*kept)[key];
  slot = std::move(entry);
  return slot.value;
}

bool can_start(const fs::path& program, const fs::path& project_root) {
  // Where a program really lies, kept while the name looks the same.
  static auto* located = new std::map<std::string, Kept<std::optional<fs::path>>>;
  auto [it, fresh] = located->try_emplace(program.string());
  auto& at = it->second;
  if (fresh || !at.read_from.unchanged()) {
    at.read_from = WatchedEntries();
    WatchScope scope(at.read_from);
    watch_path(program.string());
    at.value = real(program);
  } else {
    watch_all(at.read_from);
  }
  if (!at.value) return false;
  for (const fs::path& granted : readable_paths(project_root))
    if (path_within(*at.value, granted)) return true;
  return false;
}

namespace {

// What of the folder `dir` anyone may read, for a child running as root
// (whose user owns the files only root may read, such as /etc/shadow):
// folders whose whole content anyone may read, files anyone may read, and
// the folders between, which may only be listed. Bounded in depth and
// entries; what lies past a bound stays out of reach.
struct OpenParts {
  std::vector<fs::path> read, list;
};

bool open_to_anyone(const struct stat& st) {
  return S_ISDIR(st.st_mode) ? (st.st_mode & S_IROTH) && (st.st_mode & S_IXOTH) : (st.st_mode & S_IROTH);
}

// Adds the open parts of the folder open as `dir_fd` (named `dir`) to
// `out`; true when all of it is open. Entries are looked at relative to the
// open folder, which spares the walk of every full path.
bool collect_open_parts(UniqueFd dir_fd, const fs::path& dir, int depth, size_t& budget, OpenParts& out) {
  if (depth > 16 || !dir_fd.valid()) return false;
  UniqueDir listing(::fdopendir(dir_fd.get()));
  if (!listing) return false;
  const int fd = dir_fd.release();  // the listing owns it now
  OpenParts mine;
  bool all_open = true;
  errno = 0;
  while (const struct dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (budget == 0) return false;
    --budget;
    // A link is judged where it leads, by that place's own grant; most of
    // /etc's entries are links, told by their type without a look at each.
    if (entry->d_type == DT_LNK) continue;
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      all_open = false;
      continue;
    }
    if (S_ISLNK(st.st_mode)) continue;
    fs::path path = dir / name;
    if (!open_to_anyone(st)) {
      all_open = false;
    } else if (S_ISDIR(st.st_mode)) {
      OpenParts inner;
      UniqueFd inner_fd(::openat(fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (collect_open_parts(std::move(inner_fd), path, depth + 1, budget, inner)) {
        mine.read.push_back(std::move(path));
      } else {
        all_open = false;
        mine.list.push_back(std::move(path));
        for (auto& p : inner.read) mine.read.push_back(std::move(p));
        for (auto& p : inner.list) mine.list.push_back(std::move(p));
      }
    } else {
      mine.read.push_back(std::move(path));
    }
    errno = 0;
  }
  if (errno != 0) return false;
  for (auto& p : mine.read) out.read.push_back(std::move(p));
  for (auto& p : mine.list) out.list.push_back(std::move(p));
  return all_open;
}

// The system's configuration folder as a child running as root may read it.
const OpenParts& open_parts_of_etc() {
  static const OpenParts parts = [] {
    OpenParts out;
    size_t budget = 20000;
    auto etc = real("/etc");
    if (etc && !collect_open_parts(UniqueFd(::open(etc->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), *etc, 0,
                                   budget, out))
      out.list.push_back(*etc);
    else if (etc)
      out.read = {*etc};
    return out;
  }();
  return parts;
}

// As root, /etc is granted only where anyone may read it.
void keep_root_only_files_out(platform::Grants& g) {
  if (::geteuid() != 0) return;
  auto etc = real("/etc");
  if (!etc) return;
  auto at = std::find(g.read.begin(), g.read.end(), *etc);
  if (at == g.read.end()) return;
  g.read.erase(at);
  const OpenParts& parts = open_parts_of_etc();
  g.read.insert(g.read.end(), parts.read.begin(), parts.read.end());
  g.list.insert(g.list.end(), parts.list.begin(), parts.list.end());
}

// What a granted path is now, as the kernel's rules take it (links
// followed): a rule holds the file it was made for, so rules made for
// another file, or before the path existed, are not the rules a new
// preparation would make.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t type = 0;
  bool operator==(const Identity&) const = default;
};

// The grant sets, in order.
std::array<const std::vector<fs::path>*, 4> grant_sets(const platform::Grants& g) {
  return {&g.read, &g.list, &g.devices, &g.write};
}

std::vector<Identity> identities(const platform::Grants& g) {
  std::vector<Identity> out;
  for (const auto* set : grant_sets(g))
    for (const auto& p : *set) {
      struct stat st {};
      Identity id;
      if (::stat(p.c_str(), &st) == 0) id = {st.st_dev, st.st_ino, st.st_mode & S_IFMT};
      out.push_back(id);
    }
  return out;
}

// Prepared confinements kept at once: a run uses a few sets of grants (its
// lines', and its own git's).
constexpr size_t kKeptConfinements = 16;

// The confinement for `g`: prepared once for each set of grants (the
// kernel's rules are a descriptor every child applies), and again when a
// granted path now names another file or none, or names one where it named
// none.
platform::Prepared prepared_for(const platform::Grants& g, std::string* cause) {
  struct KeptRules {
    std::vector<Identity> seen;
    platform::Prepared prepared;
  };
  static auto* kept = new std::map<std::string, KeptRules>;
  std::string key = std::to_string(landlock_abi());
  for (const auto* set : grant_sets(g)) {
    key += '\n';
    for (const auto& p : *set) key.append(p.native()).push_back('\0');
  }
  std::vector<Identity> now = identities(g);
  auto it = kept->find(key);
  if (it != kept->end() && it->second.seen == now) return it->second.prepared;
  platform::Prepared prepared = platform::prepare(g, cause);
  if (it != kept->end()) kept->erase(it);
  if (!prepared) return nullptr;
  if (kept->size() >= kKeptConfinements) kept->erase(kept->begin());
  kept->emplace(std::move(key), KeptRules{std::move(now), prepared});
  return prepared;
}

}  // namespace

Confinement prepare_confinement(const fs::path& project_root, Reach reach, const Grants& extra, std::string* cause) {
  auto fail = [&](std::string why) {
    if (cause) *cause = std::move(why);
    return Confinement{};
  };
  std::string why;
  if (!in_force()) return fail(forced() ? "隔离已关闭" : (platform::available(&why), why));
  auto root = real(project_root);
  if (!root) return fail("无法解析项目目录");
  auto grants_for = [&] {
    platform::Grants g;
    g.read = readable_paths(*root, reach);
    g.devices = {"/dev/null"};
    keep_root_only_files_out(g);
    return g;
  };
  platform::Grants g = grants_for();
  g.read.insert(g.read.end(), extra.read.begin(), extra.read.end());
  g.write = extra.write;
  Confinement out;
  out.prepared_ = prepared_for(g, &why);
  if (!out) return fail(why.empty() ? "无法准备隔离" : why);
  return out;
}

bool Confinement::apply(SpawnOptions& options) const {
  return prepared_ && platform::attach(options, prepared_);
}

bool confine(SpawnOptions& options, const fs::path& project_root, Reach reach, const Grants& extra,
             std::string* cause) {
  Confinement confinement = prepare_confinement(project_root, reach, extra, cause);
  if (!confinement) return false;
  if (!confinement.apply(options)) {
    if (cause) *cause = "无法为子进程附加隔离";
    return false;
  }
  return true;
}

std::string why_not_in_force() {
  std::string why;
  if (forced()) return *forced() ? std::string() : "隔离已关闭";
  platform::available(&why);
  return why;
}

}  // namespace kiv::sandbox
