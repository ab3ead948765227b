/*
 * Decides whether git's effective configuration may start a program by reading the system, user,
 * repository and worktree configuration files and following their include paths.
 * git_config_names_program treats any of a set of git environment variables as naming one, then
 * checks each file in turn through file_names_program. That function consults the GitConfigCache
 * and rereads a file only when its stat identity changes, handing the text to
 * git_config_text_names_program. That line scanner tracks the current section and asks
 * names_program about each key. Files that are oversized, not regular, unopenable, nested too deep
 * or too many count as naming a program, while absent files do not.
 */
#include "trust/git_config.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "base/utf8.h"

namespace kiv {

namespace {

// Bounds on one check: a file over 1 MiB, includes nested more than 10 deep, or a 65th file
// visited all count as naming a program.
constexpr size_t kMaxConfigBytes = 1 << 20;
constexpr int kMaxIncludeDepth = 10;
constexpr size_t kMaxFiles = 64;

// Trimmed and lowered, "false", "no", "off", "0" and the empty value read as false.
bool false_value(std::string_view v) {
  std::string l = utf8::ascii_lower(utf8::trim(v));
  return l == "false" || l == "no" || l == "off" || l == "0" || l.empty();
}

// section (lower case), subsection (as written, empty when none), key
// (lower case) and value of one entry.
bool names_program(const std::string& section, bool has_sub, const std::string& key,
                   std::string_view value) {
  // Pagers and editors are left out: git starts a pager only when its output
  // is a terminal (commands here write to a pipe), and an editor only for
  // commands that are not reads.
  if (section == "core")
    return (key == "fsmonitor" && !false_value(value)) || key == "sshcommand" ||
           key == "askpass" || key == "gitproxy" || key == "alternaterefscommand";
  // diff.external counts in any section form, while textconv and command count only under a
  // subsection such as [diff "pdf"].
  if (section == "diff") return key == "external" || (has_sub && (key == "textconv" || key == "command"));
  // Every key of a filter section counts (clean, smudge, process and any other).
  if (section == "filter") return true;
  if (section == "gpg") return key == "program";
  if (section == "log") return key == "showsignature" && !false_value(value);
  if (section == "interactive") return key == "difffilter";
  if (section == "merge") return has_sub && key == "driver";
  if (section == "uploadpack") return key == "packobjectshook";
  return false;
}

// One integer per timestamp for the cache comparison, for example 2 s and 5 ns gives 2000000005.
int64_t nanos(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

std::string home_dir() {
  const char* h = std::getenv("HOME");
  return h ? h : "";
}

// For example "/a/b" gives "/a", "/a" gives "/" and "a" gives ".".
std::string dir_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

// One file: false when it names no program and holds nothing unusual.
// `seen` bounds the files read for one check.
bool file_names_program(GitConfigCache& cache, const std::string& path, int depth, size_t& seen) {
  // `seen` grows on every visit, absent files included, because the increment comes before the
  // stat.
  if (depth > kMaxIncludeDepth || ++seen > kMaxFiles) return true;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;  // absent: git skips it too
  // A directory, fifo or oversized file is not parsed and counts as naming a program.
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxConfigBytes)) return true;
  auto& c = cache.files;
  auto it = c.find(path);
  // The cached entry is reused only when device, inode, size, mtime and ctime all match; any
  // difference rereads the file.
  if (it == c.end() || it->second.dev != st.st_dev || it->second.ino != st.st_ino ||
      it->second.size != st.st_size || it->second.mtime != nanos(st.st_mtim) ||
      it->second.ctime != nanos(st.st_ctim)) {
    std::ifstream in(path, std::ios::binary);
    // The stat succeeded but opening failed, which counts as naming a program.
    if (!in) return true;
    std::ostringstream text;
    text << in.rdbuf();
    GitConfigCache::File info;
    info.dev = st.st_dev;
    info.ino = st.st_ino;
    info.size = st.st_size;
    info.mtime = nanos(st.st_mtim);
    info.ctime = nanos(st.st_ctim);
    info.names = git_config_text_names_program(text.str(), info.includes);
    // Once more than 256 paths are cached, the whole map is dropped before inserting, which bounds
    // its size.
    if (c.size() > 256) c.clear();
    it = c.insert_or_assign(path, std::move(info)).first;
  }
  if (it->second.names) return true;
  // The include list is copied because the recursive calls below may clear the map or reassign
  // this entry, which would leave `it` dangling.
  std::vector<std::string> includes = it->second.includes;
  for (const auto& inc : includes) {
    std::string p = inc;
    // "~/x" becomes HOME followed by "/x"; a relative path is taken from the including file's
    // folder, so "extra" included from /etc/gitconfig is /etc/extra. Include cycles end at the
    // depth bound.
    if (p.rfind("~/", 0) == 0) p = home_dir() + p.substr(1);
    else if (p.empty() || p[0] != '/') p = dir_of(path) + "/" + p;
    if (file_names_program(cache, p, depth + 1, seen)) return true;
  }
  return false;
}

// At most 4096 bytes, trimmed; empty when the file cannot be opened.
std::string read_small(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string s;
  if (!in) return s;
  s.resize(4096);
  in.read(s.data(), static_cast<std::streamsize>(s.size()));
  s.resize(static_cast<size_t>(in.gcount()));
  return std::string(utf8::trim(s));
}

bool is_dir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
// lstat, so a dangling symlink still counts as present.
bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

bool git_config_text_names_program(std::string_view text, std::vector<std::string>& includes) {
  std::string section, sub;
  bool has_sub = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(pos, end - pos));
    pos = end + 1;
    // A value continued on the next line.
    while (!line.empty() && line.back() == '\\' && pos < text.size()) {
      line.pop_back();
      end = text.find('\n', pos);
      if (end == std::string_view::npos) end = text.size();
      line += text.substr(pos, end - pos);
      pos = end + 1;
    }
    std::string_view l = utf8::trim(line);
    if (l.empty() || l[0] == '#' || l[0] == ';') continue;
    if (l[0] == '[') {
      size_t close = l.find(']');
      // A header without a closing bracket ends the scan with true.
      if (close == std::string_view::npos) return true;  // not a file git reads as we do
      std::string_view head = utf8::trim(l.substr(1, close - 1));
      size_t quote = head.find('"');
      has_sub = false;
      sub.clear();
      // Quoted form [diff "x"] gives section diff and subsection x as written; otherwise [diff.x]
      // splits at the first dot.
      if (quote != std::string_view::npos) {
        section = utf8::ascii_lower(utf8::trim(head.substr(0, quote)));
        has_sub = true;
        sub = std::string(head.substr(quote + 1));
        if (!sub.empty() && sub.back() == '"') sub.pop_back();
      } else {
        size_t dot = head.find('.');
        section = utf8::ascii_lower(head.substr(0, dot));
        if (dot != std::string_view::npos) {
          has_sub = true;
          sub = std::string(head.substr(dot + 1));
        }
      }
      // An entry may follow the header on the same line, as in "[core] fsmonitor = x".
      l = utf8::trim(l.substr(close + 1));
      if (l.empty() || l[0] == '#' || l[0] == ';') continue;
    }
    size_t eq = l.find('=');
    // With no '=' the whole line is the key and the value is empty.
    std::string key = utf8::ascii_lower(utf8::trim(l.substr(0, eq)));
    std::string_view value = eq == std::string_view::npos ? std::string_view() : utf8::trim(l.substr(eq + 1));
    // One pair of surrounding double quotes is removed.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // Include paths are collected rather than followed here. includeIf conditions are not
    // evaluated, so every includeIf path is checked.
    if ((section == "include" || section == "includeif") && key == "path") {
      includes.emplace_back(value);
      continue;
    }
    // The first entry that names a program ends the scan; later includes are not collected, since
    // the caller stops on true anyway.
    if (names_program(section, has_sub, key, value)) return true;
  }
  return false;
}

bool git_config_names_program(const std::string& dir, GitConfigCache& cache) {
  // Configuration handed down through the environment, or a repository
  // chosen by it: not read here.
  for (const char* v : {"GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT", "GIT_DIR", "GIT_CONFIG",
                        "GIT_EXTERNAL_DIFF", "GIT_PAGER", "GIT_SSH", "GIT_SSH_COMMAND",
                        "GIT_ASKPASS", "GIT_EDITOR", "GIT_EXEC_PATH", "GIT_COMMON_DIR"})
    if (std::getenv(v)) return true;
  // One counter for the whole check, so the 64-file bound covers system, user, repository and
  // their includes together.
  size_t seen = 0;
  // GIT_CONFIG_NOSYSTEM skips the system file, and GIT_CONFIG_SYSTEM replaces its path.
  if (!std::getenv("GIT_CONFIG_NOSYSTEM")) {
    const char* sys = std::getenv("GIT_CONFIG_SYSTEM");
    if (file_names_program(cache, sys ? sys : "/etc/gitconfig", 0, seen)) return true;
  }
  if (const char* global = std::getenv("GIT_CONFIG_GLOBAL")) {
    if (file_names_program(cache, global, 0, seen)) return true;
  } else {
    std::string home = home_dir();
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // A set and non-empty XDG_CONFIG_HOME is used, otherwise HOME/.config/git/config; with HOME
    // unset this is "/.config/git/config".
    std::string xdg_file = xdg && *xdg ? std::string(xdg) + "/git/config" : home + "/.config/git/config";
    if (file_names_program(cache, xdg_file, 0, seen)) return true;
    if (!home.empty() && file_names_program(cache, home + "/.gitconfig", 0, seen)) return true;
  }
  // The repository git finds from `dir`: the nearest ".git" upwards.
  std::string cur = dir;
  // At most 256 folders are walked upwards.
  for (int guard = 0; guard < 256 && !cur.empty(); ++guard) {
    std::string dotgit = cur + "/.git";
    if (exists(dotgit)) {
      std::string gitdir = dotgit;
      // A .git file must hold "gitdir: path", resolved against the folder holding .git when
      // relative; anything else counts as naming a program.
      if (!is_dir(dotgit)) {
        std::string t = read_small(dotgit);
        if (t.rfind("gitdir:", 0) != 0) return true;
        gitdir = std::string(utf8::trim(std::string_view(t).substr(7)));
        if (gitdir.empty()) return true;
        if (gitdir[0] != '/') gitdir = cur + "/" + gitdir;
      }
      std::string common = gitdir;
      // With a commondir file, config is read from the shared folder it points to and
      // config.worktree from the worktree's own gitdir.
      if (exists(gitdir + "/commondir")) {
        std::string c = read_small(gitdir + "/commondir");
        if (c.empty()) return true;
        common = c[0] == '/' ? c : gitdir + "/" + c;
      }
      // Submodules run git with their own configuration.
      if (exists(common + "/modules") || exists(cur + "/.gitmodules")) return true;
      if (file_names_program(cache, common + "/config", 0, seen)) return true;
      if (file_names_program(cache, gitdir + "/config.worktree", 0, seen)) return true;
      // The first .git found ends the walk.
      return false;
    }
    // dir_of("/") is "/" again, so the root stops the loop explicitly.
    if (cur == "/") break;
    cur = dir_of(cur);
  }
  return false;
}

}  // namespace kiv
