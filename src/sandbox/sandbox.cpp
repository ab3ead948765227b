#include "sandbox/sandbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>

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

// The first line of a small file ("gitdir: …", a commondir file), without
// its line end; nothing when it cannot be read or is larger than a path.
std::optional<std::string> first_line(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  char buf[4097];
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf - 1) return std::nullopt;
  std::string_view text(buf, static_cast<size_t>(n));
  text = text.substr(0, text.find('\n'));
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(text);
}

std::optional<fs::path> real(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return r;
}

// The repository holding `root`: the folder its ".git" stands in (the top
// of the work tree) and the git folder that ".git" is or names.
struct Repository {
  fs::path top, git_dir;
};

std::optional<Repository> repository_of(const fs::path& root) {
  for (fs::path dir = root;; dir = dir.parent_path()) {
    fs::path dot_git = dir / ".git";
    struct stat st {};
    if (::lstat(dot_git.c_str(), &st) == 0) {
      std::optional<fs::path> git_dir;
      if (S_ISDIR(st.st_mode)) {
        git_dir = real(dot_git);
      } else if (S_ISREG(st.st_mode)) {
        // A linked worktree or a submodule: "gitdir: <path>", relative to
        // the folder of the file.
        if (auto line = first_line(dot_git); line && line->starts_with("gitdir:")) {
          fs::path named(std::string(utf8::trim(std::string_view(*line).substr(7))));
          if (!named.empty()) git_dir = real(named.is_absolute() ? named : dir / named);
        }
      }
      // Only a folder that holds git's HEAD file is granted: a ".git" file
      // shipped with a project must not open some other folder to reading.
      struct stat head {};
      if (git_dir && ::stat((*git_dir / "HEAD").c_str(), &head) == 0 && S_ISREG(head.st_mode))
        return Repository{dir, *git_dir};
    }
    if (dir == dir.parent_path()) return std::nullopt;
  }
}

}  // namespace

bool in_force() {
  if (forced()) return *forced();
  static const bool available = platform::available();
  return available;
}

void override_in_force(std::optional<bool> value) { forced() = value; }

int landlock_abi() { return platform::file_confinement_version(); }

std::vector<fs::path> git_folders(const fs::path& project_root) {
  std::vector<fs::path> out;
  auto root = real(project_root);
  if (!root) return out;
  auto repo = repository_of(*root);
  if (!repo) return out;
  out.push_back(repo->git_dir);
  // The folder the worktrees of one repository share.
  if (auto line = first_line(repo->git_dir / "commondir")) {
    fs::path named(std::string(utf8::trim(*line)));
    if (!named.empty())
      if (auto common = real(named.is_absolute() ? named : repo->git_dir / named);
          common && fs::is_regular_file(*common / "HEAD"))
        out.push_back(*common);
  }
  return out;
}

std::optional<fs::path> enclosing_work_tree(const fs::path& project_root) {
  auto root = real(project_root);
  if (!root) return std::nullopt;
  auto repo = repository_of(*root);
  if (!repo || repo->top == *root) return std::nullopt;
  return repo->top;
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
    struct stat st {};
    // Regular files only, wherever a link leads.
    if (auto r = real(c); r && ::stat(r->c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(*r);
  }
  return out;
}

std::vector<fs::path> readable_paths(const fs::path& project_root, Reach reach) {
  std::vector<fs::path> out;
  if (auto root = real(project_root)) out.push_back(*root);
  if (reach == Reach::work_tree)
    if (auto top = enclosing_work_tree(project_root)) out.push_back(*top);
  for (const char* sys : {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/etc", "/proc",
                          "/dev/urandom", "/dev/zero"})
    if (auto r = real(sys)) out.push_back(*r);
  for (auto& g : git_folders(project_root)) out.push_back(std::move(g));
  for (auto& f : user_git_files()) out.push_back(std::move(f));
  return out;
}

bool can_start(const fs::path& program, const fs::path& project_root) {
  auto target = real(program);
  if (!target) return false;
  for (const fs::path& granted : readable_paths(project_root))
    if (path_within(*target, granted)) return true;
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

// Adds `dir`'s open parts to `out`; true when all of it is open.
bool collect_open_parts(const fs::path& dir, int depth, size_t& budget, OpenParts& out) {
  if (depth > 16) return false;
  std::error_code ec;
  fs::directory_iterator it(dir, fs::directory_options::none, ec);
  if (ec) return false;
  OpenParts mine;
  bool all_open = true;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec || budget == 0) return false;
    --budget;
    const fs::path path = it->path();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      all_open = false;
      continue;
    }
    // A link is judged where it leads, by that place's own grant.
    if (S_ISLNK(st.st_mode)) continue;
    if (!open_to_anyone(st)) {
      all_open = false;
    } else if (S_ISDIR(st.st_mode)) {
      OpenParts inner;
      if (collect_open_parts(path, depth + 1, budget, inner)) {
        mine.read.push_back(path);
      } else {
        all_open = false;
        mine.list.push_back(path);
        for (auto& p : inner.read) mine.read.push_back(std::move(p));
        for (auto& p : inner.list) mine.list.push_back(std::move(p));
      }
    } else {
      mine.read.push_back(path);
    }
  }
  if (ec) return false;
  for (auto& p : mine.read) out.read.push_back(std::move(p));
  for (auto& p : mine.list) out.list.push_back(std::move(p));
  return all_open;
}

// The system's configuration folder as a child running as root may read it.
const OpenParts& open_parts_of_etc() {
  static const OpenParts parts = [] {
    OpenParts out;
    size_t budget = 20000;
    if (auto etc = real("/etc"); etc && !collect_open_parts(*etc, 0, budget, out))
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

}  // namespace

bool confine(SpawnOptions& options, const fs::path& project_root, Reach reach, const Grants& extra,
             std::string* cause) {
  auto fail = [&](std::string why) {
    if (cause) *cause = std::move(why);
    return false;
  };
  std::string why;
  if (!in_force()) return fail(forced() ? "containment is switched off" : (platform::available(&why), why));
  auto root = real(project_root);
  if (!root) return fail("the project folder cannot be resolved");
  auto grants_for = [&] {
    platform::Grants g;
    g.read = readable_paths(*root, reach);
    g.devices = {"/dev/null"};
    keep_root_only_files_out(g);
    return g;
  };
  platform::Prepared prepared;
  if (extra.read.empty() && extra.write.empty()) {
    // One prepared confinement per project and reach, kept for the
    // program's life.
    static auto* cache = new std::map<std::pair<std::string, Reach>, platform::Prepared>;
    auto& cached = (*cache)[{root->string(), reach}];
    if (!cached) cached = platform::prepare(grants_for(), &why);
    prepared = cached;
  } else {
    platform::Grants g = grants_for();
    g.read.insert(g.read.end(), extra.read.begin(), extra.read.end());
    g.write = extra.write;
    prepared = platform::prepare(g, &why);
  }
  if (!prepared) return fail(why.empty() ? "the confinement could not be prepared" : why);
  if (!platform::attach(options, std::move(prepared))) return fail("the confinement could not be attached");
  return true;
}

std::string why_not_in_force() {
  std::string why;
  if (forced()) return *forced() ? std::string() : "containment is switched off";
  platform::available(&why);
  return why;
}

}  // namespace kiv::sandbox
