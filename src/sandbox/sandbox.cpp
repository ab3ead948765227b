#include "sandbox/sandbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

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

}  // namespace

bool in_force() {
  if (forced()) return *forced();
  static const bool available = platform::available();
  return available;
}

void override_in_force(std::optional<bool> value) { forced() = value; }

int landlock_abi() { return platform::file_confinement_version(); }

std::vector<fs::path> git_folders(const fs::path& project_root) { return find_git_layout(project_root).folders; }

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
  GitLayout layout = find_git_layout(project_root);
  for (const auto& g : layout.folders) out.push_back(g);
  if (auto root = real(project_root); root && layout.standing == GitStanding::own && layout.work_tree != *root) {
    // A project in a folder of the work tree: the ".git" file at its top
    // (a linked worktree, a submodule), and the ignore files git and rg
    // read on the way down from the top; files only.
    auto regular = [](const fs::path& p) {
      struct stat st {};
      return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    };
    if (regular(layout.work_tree / ".git")) out.push_back(layout.work_tree / ".git");
    for (fs::path dir = root->parent_path(); path_within(dir, layout.work_tree); dir = dir.parent_path()) {
      for (const char* name : {".gitignore", ".ignore", ".rgignore"})
        if (regular(dir / name)) out.push_back(dir / name);
      if (dir == layout.work_tree || dir == dir.parent_path()) break;
    }
  }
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

bool confine(SpawnOptions& options, const fs::path& project_root, Reach reach, const Grants& extra,
             std::string* cause) {
  auto fail = [&](const char* why) {
    if (cause) *cause = why;
    return false;
  };
  if (!in_force()) return fail("containment is not available on this system");
  auto root = real(project_root);
  if (!root) return fail("the project folder cannot be resolved");
  auto grants_for = [&] {
    platform::Grants g;
    g.read = readable_paths(*root, reach);
    g.devices = {"/dev/null"};
    return g;
  };
  std::shared_ptr<const void> prepared;
  if (extra.read.empty() && extra.write.empty()) {
    // One prepared confinement per project and reach, kept for the
    // program's life.
    static auto* cache = new std::map<std::pair<std::string, Reach>, std::shared_ptr<const void>>;
    auto [it, fresh] = cache->try_emplace({root->string(), reach}, nullptr);
    if (fresh) it->second = platform::prepare(grants_for());
    prepared = it->second;
  } else {
    platform::Grants g = grants_for();
    g.read.insert(g.read.end(), extra.read.begin(), extra.read.end());
    g.write = extra.write;
    prepared = platform::prepare(g);
  }
  if (!prepared) return fail("the confinement could not be prepared");
  options.before_exec = &platform::apply;
  options.before_exec_arg = prepared.get();
  options.before_exec_keep = std::move(prepared);
  return true;
}

}  // namespace kiv::sandbox
