// Finding programs by name: as exec finds them for a shell or git we
// start, and as we find the ones we start ourselves (never the project's).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_stamp.h"
#include "base/git_layout.h"
#include "base/paths.h"
#include "base/process.h"

namespace kiv {

namespace {

std::optional<std::string> look_up_program(const std::string& name, std::string_view p) {
  for (;;) {
    size_t colon = p.find(':');
    std::string_view dir = p.substr(0, colon);
    std::string full = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
    watch_path(full);
    struct stat st;
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0) return full;
    if (colon == std::string_view::npos) return std::nullopt;
    p.remove_prefix(colon + 1);
  }
}

}  // namespace

std::optional<std::string> find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  const std::string_view p = path ? path : "/bin:/usr/bin";
  // Kept per name and PATH while nothing on the way to each place looked
  // at changed (a program added to an earlier folder, made executable).
  static auto* kept = new KeptAnswers<std::optional<std::string>>(64);
  return kept->get(name + '\0' + std::string(p), [&] { return look_up_program(name, p); });
}

namespace {

// The project, resolved: kiv's working folder when it was first noted.
const std::string& project_folder() {
  static const std::string folder = [] {
    char* real = ::realpath(".", nullptr);
    std::string out = real ? real : "";
    std::free(real);
    return out;
  }();
  return folder;
}

// The work tree of the repository the project lies in and its git folders,
// as the layout reader finds them: its folders above the project are the
// repository's too, and its git folders may lie outside the work tree (a
// linked worktree's, a submodule's). Empty outside a repository; the work
// tree is left out where it is HOME's.
const std::vector<std::string>& project_repository_folders() {
  static const std::vector<std::string> folders = [] {
    std::vector<std::string> out;
    if (project_folder().empty()) return out;
    const GitLayout layout = find_git_layout(project_folder());
    const bool repository = layout.standing == GitStanding::own || layout.standing == GitStanding::foreign;
    if (repository) out.push_back(layout.work_tree.string());
    for (const fs::path& folder : {layout.git_dir, layout.common_dir})
      if (folder.is_absolute()) out.push_back(folder.string());
    return out;
  }();
  return folders;
}

// Whether the resolved `dir` is the project or lies in it, in the work
// tree of its repository or in that repository's git folders.
bool in_project(const std::string& dir) {
  if (!project_folder().empty() && path_within(dir, project_folder())) return true;
  for (const std::string& folder : project_repository_folders())
    if (path_within(dir, folder)) return true;
  return false;
}

}  // namespace

void note_project_folder() { project_folder(); }

const std::vector<std::string>& own_program_folders() {
  // Worked out again only when PATH changes.
  static std::optional<std::string> seen_path;
  static std::vector<std::string> folders;
  const char* value = std::getenv("PATH");
  const std::string path = value ? value : "/bin:/usr/bin";
  if (seen_path == path) return folders;
  seen_path = path;
  folders.clear();
  std::string_view rest = path;
  for (;;) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.starts_with('/')) {
      char* real = ::realpath(dir.c_str(), nullptr);
      if (real && !in_project(real) && std::find(folders.begin(), folders.end(), dir) == folders.end())
        folders.push_back(dir);
      std::free(real);
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return folders;
}

const std::string& own_program_path() {
  static std::optional<std::vector<std::string>> joined_from;
  static std::string path;
  const std::vector<std::string>& folders = own_program_folders();
  if (joined_from == folders) return path;
  joined_from = folders;
  path.clear();
  for (const std::string& dir : folders) {
    if (!path.empty()) path += ':';
    path += dir;
  }
  return path;
}

std::optional<std::string> find_own_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  if (name.empty()) return std::nullopt;
  for (const std::string& dir : own_program_folders()) {
    std::string full = dir + "/" + name;
    struct stat st;
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0) return full;
  }
  return std::nullopt;
}

std::optional<std::string> project_folder_with_program(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  const char* value = std::getenv("PATH");
  std::string_view rest = value ? value : "/bin:/usr/bin";
  for (;;) {
    const size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    char* real = ::realpath(dir.empty() ? "." : dir.c_str(), nullptr);
    if (real && in_project(real)) {
      const std::string full = std::string(real) + "/" + name;
      struct stat st;
      if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0) {
        std::string shown = dir.starts_with('/') ? dir : std::string(real);
        std::free(real);
        return shown;
      }
    }
    std::free(real);
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

bool program_on_path(std::string_view program) {
  for (const std::string& dir : own_program_folders()) {
    std::string full = dir + "/" + std::string(program);
    struct stat st;
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
  }
  return false;
}

}  // namespace kiv
