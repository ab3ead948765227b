#include "base/git_layout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file_stamp.h"
#include "base/git_config_text.h"
#include "base/paths.h"
#include "base/utf8.h"

namespace kiv {

namespace {

// Git's own small files ("gitdir: …", "commondir", HEAD) are a line; a
// configuration is larger but still bounded.
constexpr uint64_t kMaxSmallFile = 4096;
constexpr uint64_t kMaxConfigFile = 1 << 20;

// The first refusal of read_git_file met while a layout is read: the
// layout is refused with it.
struct Reading {
  std::string refusal;
};

// Watches how `p` resolves and what lies there.
void watch(const fs::path& p) { watch_path(p.string()); }

std::optional<std::string> read_bounded(const fs::path& path, uint64_t max, Reading& reading) {
  watch(path);
  GitFileText read = read_git_file(path, max);
  if (!read.refusal.empty() && reading.refusal.empty()) reading.refusal = read.refusal;
  return std::move(read.text);
}

// The first line of a small file, trimmed; nothing when it cannot be read,
// is too large or holds a NUL.
std::optional<std::string> first_line(const fs::path& path, Reading& reading) {
  auto text = read_bounded(path, kMaxSmallFile, reading);
  if (!text || text->find('\0') != std::string::npos) return std::nullopt;
  std::string_view line(*text);
  line = line.substr(0, line.find('\n'));
  line = utf8::trim(line);
  if (line.empty()) return std::nullopt;
  return std::string(line);
}

std::optional<fs::path> real(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::canonical(p, ec);
  watch(p);
  if (ec) return std::nullopt;
  return r;
}

// A path a git file names, taken relative to `base` when not absolute.
std::optional<fs::path> named_path(const std::string& written, const fs::path& base) {
  fs::path p(written);
  return real(p.is_absolute() ? p : base / p);
}

bool is_dir(const fs::path& p) {
  watch(p);
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether git takes `git_dir` (with its common folder `common`) for a git
// folder: a HEAD naming a ref or an object, objects/ and refs/.
bool is_git_folder(const fs::path& git_dir, const fs::path& common, Reading& reading) {
  if (!is_dir(common / "objects") || !is_dir(common / "refs")) return false;
  auto head = first_line(git_dir / "HEAD", reading);
  return head && (head->starts_with("ref: refs/") || is_hex_id(*head));
}

// The common folder of a git folder: the one its "commondir" names, or the
// folder itself. Nothing when "commondir" is there but names no folder.
std::optional<fs::path> common_of(const fs::path& git_dir, Reading& reading) {
  struct stat st {};
  watch(git_dir / "commondir");
  if (::lstat((git_dir / "commondir").c_str(), &st) != 0) return git_dir;
  auto line = first_line(git_dir / "commondir", reading);
  if (!line) return std::nullopt;
  return named_path(*line, git_dir);
}

// What git takes from a repository's configuration before it knows the
// work tree: core.worktree from the common folder's "config" and, where
// extensions.worktreeConfig is on there, from the git folder's
// "config.worktree" (the last value wins), as git reads them: without
// includes, in every syntax git accepts.
struct WorktreeSetting {
  bool understood = true;             // false: a file git would not read the same way
  std::optional<std::string> worktree;
  std::string cause;                  // why not understood, when a file is the reason
};

WorktreeSetting worktree_setting(const fs::path& git_dir, const fs::path& common, Reading& reading) {
  WorktreeSetting out;
  bool per_worktree = false;
  auto fail = [&](std::string cause) {
    if (out.understood) out.cause = std::move(cause);
    out.understood = false;
  };
  auto read = [&](const fs::path& config, bool first) {
    struct stat st {};
    watch(config);
    if (::stat(config.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) fail("仓库配置无法读取: " + config.string());
      return;
    }
    auto text = read_bounded(config, kMaxConfigFile, reading);
    if (!text) {
      fail(reading.refusal.empty() ? "仓库配置无法读取: " + config.string() : reading.refusal);
      return;
    }
    int line = 0;
    bool ok = read_git_config_text(
        *text,
        [&](const GitConfigEntry& e) {
          if (e.has_subsection) return;
          if (e.section == "core" && e.key == "worktree") {
            // git refuses a key without a value here; a value git versions
            // read differently is not known.
            if (!e.has_value) fail("core.worktree 没有值");
            else if (e.spacing_varies) fail("core.worktree 的值无法确定");
            else out.worktree = e.value;
          }
          if (first && e.section == "extensions" && e.key == "worktreeconfig") per_worktree = git_config_true(e);
        },
        &line);
    if (!ok) fail("仓库配置无法解析: " + config.string() + " 第 " + std::to_string(line) + " 行");
  };
  read(common / "config", true);
  if (per_worktree) read(git_dir / "config.worktree", false);
  return out;
}

// Whether the work tree git takes for `git_dir` (common folder `common`),
// found through the ".git" at `top`, is `top`: core.worktree is unset
// (`unset_is_top`) or names `top`. `cause`, when given, receives why a
// configuration file could not be read.
bool worktree_is(const fs::path& top, const fs::path& git_dir, const fs::path& common, bool unset_is_top,
                 Reading& reading, std::string* cause = nullptr) {
  WorktreeSetting setting = worktree_setting(git_dir, common, reading);
  if (!setting.understood) {
    if (cause) *cause = setting.cause;
    return false;
  }
  if (!setting.worktree) return unset_is_top;
  // Relative to the git folder, as git takes it.
  auto named = named_path(*setting.worktree, git_dir);
  return named && *named == top;
}

// The entries of a git folder through which git reads or writes the
// repository's data. One that is a link leading out of the repository's
// git folders makes git act on another repository.
constexpr const char* kGitFolderEntries[] = {"objects", "refs",   "logs",    "packed-refs", "HEAD",
                                             "index",   "config", "config.worktree", "lfs",  "modules",
                                             "worktrees", "info", "shallow"};

// The first entry of the git folders that is a link leading out of them;
// empty when there is none.
std::string link_leading_out(const fs::path& git_dir, const fs::path& common) {
  auto inside = [&](const fs::path& p) { return path_within(p, git_dir) || path_within(p, common); };
  for (const fs::path& folder : {git_dir, common}) {
    for (const char* name : kGitFolderEntries) {
      fs::path entry = folder / name;
      watch(entry);
      struct stat st {};
      if (::lstat(entry.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
      auto target = real(entry);
      if (!target || !inside(*target)) return name;
    }
    if (common == git_dir) break;
  }
  return {};
}

// Whether `git_dir`, named by the ".git" file in `top`, is a linked
// worktree's git folder of the repository whose common folder is `common`.
bool links_back_as_worktree(const fs::path& top, const fs::path& git_dir, const fs::path& common,
                            Reading& reading) {
  if (common == git_dir) return false;
  auto listed = real(common / "worktrees" / git_dir.filename());
  if (!listed || *listed != git_dir) return false;
  auto line = first_line(git_dir / "gitdir", reading);
  if (!line) return false;
  auto named = named_path(*line, git_dir);
  auto ours = real(top / ".git");
  return named && ours && *named == *ours;
}

// Whether `git_dir`, named by the ".git" file in `top`, is a submodule's git
// folder: it lies in the ".git/modules/" folder of a superproject that holds
// `top`, and its core.worktree names `top`.
bool links_back_as_submodule(const fs::path& top, const fs::path& git_dir, Reading& reading) {
  fs::path super;
  bool found = false;
  for (auto it = git_dir.begin(); it != git_dir.end(); ++it) {
    auto next = std::next(it);
    if (*it == ".git" && next != git_dir.end() && *next == "modules") {
      found = true;
      break;
    }
    super /= *it;
  }
  if (!found || !path_within(top, super) || top == super) return false;
  return worktree_is(top, git_dir, git_dir, false, reading);
}

bool is_home_or_above(const fs::path& top) {
  auto home = home_dir();
  if (!home) return false;
  auto h = real(*home);
  return h && path_within(*h, top);
}

// A layout one of whose git files is refused: git is not to read it.
GitLayout refused(GitLayout layout, std::string refusal) {
  layout.standing = GitStanding::foreign;
  layout.why = "git file";
  layout.refusal = std::move(refusal);
  layout.folders.clear();
  return layout;
}

GitLayout settle(GitLayout layout, Reading& reading) {
  // The configuration git reads as it starts in the git folders found,
  // whatever they are.
  if (!layout.common_dir.empty() && reading.refusal.empty())
    for (const fs::path& config : {layout.common_dir / "config", layout.git_dir / "config.worktree"}) {
      watch(config);
      if (std::string why = git_file_refusal(config, kMaxConfigFile); !why.empty()) {
        reading.refusal = why;
        break;
      }
    }
  if (!reading.refusal.empty()) return refused(std::move(layout), reading.refusal);
  if (layout.standing == GitStanding::own) {
    // The work tree git takes must be this one, and the git folders must
    // not lead into another repository.
    if (std::string cause; !worktree_is(layout.work_tree, layout.git_dir, layout.common_dir, true, reading, &cause)) {
      layout.standing = GitStanding::foreign;
      layout.why = cause.empty() ? "core.worktree" : cause;
    } else if (std::string link = link_leading_out(layout.git_dir, layout.common_dir); !link.empty()) {
      layout.standing = GitStanding::foreign;
      layout.why = "link: " + link;
    }
  }
  if (!reading.refusal.empty()) return refused(std::move(layout), reading.refusal);
  if (layout.standing == GitStanding::own && is_home_or_above(layout.work_tree)) layout.standing = GitStanding::home;
  if (layout.standing == GitStanding::own) {
    layout.folders.push_back(layout.git_dir);
    if (layout.common_dir != layout.git_dir) layout.folders.push_back(layout.common_dir);
  }
  return layout;
}

}  // namespace

std::string git_file_refusal(const fs::path& path, std::uint64_t max_bytes) {
  struct stat st {};
  // Missing or out of reach: git finds it so too. A folder is no file git
  // waits on.
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return {};
  if (!S_ISREG(st.st_mode)) return "仓库文件 " + path.string() + " 不是普通文件,拒绝读取";
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return "仓库文件 " + path.string() + " 过大,拒绝读取";
  return {};
}

GitFileText read_git_file(const fs::path& path, std::uint64_t max_bytes) {
  GitFileText out;
  out.refusal = git_file_refusal(path, max_bytes);
  if (!out.refusal.empty()) return out;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Nothing the repository did: the process has run out of what opening
    // a file takes.
    if (errno == EMFILE || errno == ENFILE || errno == ENOMEM)
      out.refusal = "无法读取仓库文件 " + path.string() + ":" + Error::from_errno(errno).full_text();
    return out;
  }
  // Put in place of the file looked at above.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    out.refusal = "仓库文件 " + path.string() + " 不是普通文件,拒绝读取";
  if (!out.refusal.empty()) {
    ::close(fd);
    return out;
  }
  try {
    std::string text;
    read_regular_fd_blocks(fd, max_bytes, [&](std::string_view block) {
      text.append(block);
      return true;
    });
    out.text = std::move(text);
  } catch (const Error&) {
  }
  return out;
}

bool is_hex_id(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

namespace {

GitLayout read_git_layout(const fs::path& project_root);

}  // namespace

GitLayout find_git_layout(const fs::path& project_root) {
  // Read once per project and HOME, and again only when an entry it was
  // read from changed: every decision on a line asks for it.
  static auto* kept = new KeptAnswers<GitLayout>(16);
  const std::optional<fs::path> home = home_dir();
  std::string key = project_root.string() + '\0' + (home ? home->string() : std::string("\1"));
  return kept->get(key, [&] {
    GitLayout layout = read_git_layout(project_root);
    // A refusal may come of want of descriptors or memory, which passes.
    if (!layout.refusal.empty()) watch_give_up();
    return layout;
  });
}

namespace {

GitLayout read_git_layout(const fs::path& project_root) {
  auto root = real(project_root);
  if (!root) return {};
  for (fs::path dir = *root;; dir = dir.parent_path()) {
    fs::path dot_git = dir / ".git";
    struct stat st {};
    watch(dot_git);
    if (::lstat(dot_git.c_str(), &st) == 0) {
      GitLayout layout;
      layout.work_tree = dir;
      layout.standing = GitStanding::foreign;
      Reading reading;
      if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) {
        auto git_dir = real(dot_git);
        if (git_dir && is_dir(*git_dir)) {
          auto common = common_of(*git_dir, reading);
          if (common && is_git_folder(*git_dir, *common, reading)) {
            layout.git_dir = *git_dir;
            layout.common_dir = *common;
            // A folder of the work tree with no "commondir" of its own.
            if (*common == *git_dir && path_within(*git_dir, dir)) layout.standing = GitStanding::own;
            else layout.why = *common != *git_dir ? "commondir" : ".git leads out of the work tree";
            return settle(std::move(layout), reading);
          }
          if (!reading.refusal.empty()) return refused(std::move(layout), reading.refusal);
        } else if (std::string why = git_file_refusal(dot_git, kMaxSmallFile); !why.empty()) {
          // A link to a FIFO or a device, which git would open as a file.
          return refused(std::move(layout), why);
        }
        // git passes a folder it does not take for a git folder.
      } else if (!S_ISREG(st.st_mode)) {
        return refused(std::move(layout), git_file_refusal(dot_git, kMaxSmallFile));
      } else {
        // A linked worktree or a submodule: "gitdir: <path>", relative to
        // the folder of the file. The search ends here, as it does for git.
        auto line = first_line(dot_git, reading);
        std::optional<fs::path> git_dir;
        if (line && line->starts_with("gitdir:")) {
          std::string written(utf8::trim(std::string_view(*line).substr(7)));
          if (!written.empty()) git_dir = named_path(written, dir);
        }
        layout.why = ".git file";
        if (!git_dir || !is_dir(*git_dir)) return settle(std::move(layout), reading);
        layout.git_dir = *git_dir;
        auto common = common_of(*git_dir, reading);
        if (!common || !is_git_folder(*git_dir, *common, reading)) return settle(std::move(layout), reading);
        layout.common_dir = *common;
        if (path_within(*git_dir, dir) && *common == *git_dir)
          layout.standing = GitStanding::own;
        else if (links_back_as_worktree(dir, *git_dir, *common, reading))
          layout.standing = GitStanding::own;
        else if (*common == *git_dir && links_back_as_submodule(dir, *git_dir, reading))
          layout.standing = GitStanding::own;
        if (layout.standing == GitStanding::own) layout.why.clear();
        return settle(std::move(layout), reading);
      }
    }
    if (dir == dir.parent_path()) return {};
  }
}

}  // namespace

}  // namespace kiv
