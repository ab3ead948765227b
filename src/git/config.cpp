#include "git/config.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <set>

#include "base/error.h"
#include "base/file_stamp.h"
#include "base/git_config_text.h"
#include "base/git_layout.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "git/index.h"

namespace kiv {

namespace {

constexpr uint64_t kMaxConfigBytes = 1 << 20;
constexpr uint64_t kMaxIndexBytes = 64ull << 20;
constexpr int kMaxIncludeDepth = 10;
constexpr size_t kMaxFiles = 64;

// The note for an entry that names a program git may start for a read, or
// nothing. `section` and `key` are lower case. Pagers and editors are left
// out: git starts a pager only when its output is a terminal (commands
// here write to a pipe), and an editor only for commands that are not reads.
std::string program_note(const std::string& section, bool has_sub, const std::string& key,
                         std::string_view value, bool has_value) {
  std::string name = section + "." + key;
  if (section == "core") {
    if (key == "fsmonitor") return has_value && git_config_false(value) ? "" : name;
    // Any hooks folder: git status writes the index and runs its
    // post-index-change hook.
    if (key == "hookspath" || key == "sshcommand" || key == "askpass" || key == "gitproxy" ||
        key == "alternaterefscommand")
      return name;
    return "";
  }
  if (section == "diff")
    return key == "external" || (has_sub && (key == "textconv" || key == "command")) ? name : "";
  if (section == "filter") return name;
  if (section == "gpg") return key == "program" ? name : "";
  if (section == "log") return key == "showsignature" && !(has_value && git_config_false(value)) ? name : "";
  if (section == "interactive") return key == "difffilter" ? name : "";
  if (section == "merge") return has_sub && key == "driver" ? name : "";
  if (section == "uploadpack") return key == "packobjectshook" ? name : "";
  // A format checking signatures, used by "--pretty=<name>" or by default.
  if ((section == "pretty" || (section == "format" && key == "pretty")) &&
      git_format_checks_signatures(value))
    return name;
  return "";
}

// The files an entry naming a program points at, as written: the hooks
// folder and the fsmonitor hook whole, and of a command every word holding
// a "/" (a bare name is looked up through PATH).
void program_file_words(const std::string& section, bool has_sub, const std::string& key, std::string_view value,
                        bool has_value, std::vector<std::string>& out) {
  if (!has_value || value.empty()) return;
  if (section == "core" && key == "hookspath") {
    out.emplace_back(value);
    return;
  }
  if (section == "core" && key == "fsmonitor") {
    std::string l = utf8::ascii_lower(value);
    if (!git_config_false(value) && l != "true" && l != "yes" && l != "on" && l != "1") out.emplace_back(value);
    return;
  }
  bool command = !program_note(section, has_sub, key, value, has_value).empty() ||
                 (section == "core" && (key == "pager" || key == "editor")) || section == "pager" ||
                 (section == "sequence" && key == "editor");
  if (!command) return;
  std::string word;
  auto flush = [&] {
    if (word.find('/') != std::string::npos) out.push_back(word);
    word.clear();
  };
  for (char c : value) {
    if (c == ' ' || c == '\t' || c == ';' || c == '|' || c == '&' || c == '(' || c == ')' || c == '<' ||
        c == '>' || c == '=') {
      flush();
    } else if (c != '\'' && c != '"') {
      word += c;
    }
  }
  flush();
}

int64_t nanos(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

bool same_file(const GitConfigCache::Identity& info, const struct stat& st) {
  return info.dev == st.st_dev && info.ino == st.st_ino && info.size == st.st_size &&
         info.mtime == nanos(st.st_mtim) && info.ctime == nanos(st.st_ctim);
}

void remember_identity(GitConfigCache::Identity& info, const struct stat& st) {
  info.dev = st.st_dev;
  info.ino = st.st_ino;
  info.size = st.st_size;
  info.mtime = nanos(st.st_mtim);
  info.ctime = nanos(st.st_ctim);
  // What was read in the same second as the file's last change is read
  // again next time: a change within the same tick would not show in its
  // times.
  if (!stamp_settled(st)) info.mtime = -1;
}

std::string env_home() {
  const char* h = std::getenv("HOME");
  return h ? h : "";
}

std::string dir_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

// An absolute path with "." and ".." resolved as written.
std::string normalize(const std::string& path) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    std::string c = path.substr(pos, end - pos);
    pos = end + 1;
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(std::move(c));
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

void add_include(GitConfigFacts& facts, const std::string& path) {
  std::string n = normalize(path);
  facts.includes.push_back(n);
  watch_path(n);
  char real[PATH_MAX];
  if (::realpath(n.c_str(), real) && n != real) facts.includes.emplace_back(real);
}

// What one configuration file's text says, as far as it is kept.
struct ConfigParts {
  std::vector<std::string>& programs;
  std::vector<std::string>& includes;
  std::vector<std::string>* program_files = nullptr;
  std::vector<std::pair<std::string, std::string>>& aliases;
  std::vector<std::string>* reaching = nullptr;
  std::vector<std::string>* worktrees = nullptr;
  std::vector<std::string>* read_files = nullptr;
  std::vector<std::string>* commands = nullptr;
  std::vector<std::string>* filters = nullptr;
  std::vector<std::string>* excludes_files = nullptr;
};

// The note for an entry by which a read may fetch (start a command for
// objects a partial clone lacks, ask for credentials, reach a remote), or
// nothing. `section` and `key` are lower case.
std::string reach_note(const std::string& section, const std::string& sub, bool has_sub, const std::string& key,
                       std::string_view value, bool has_value) {
  if (section == "extensions" && !has_sub && key == "partialclone") return "extensions.partialClone";
  if (section == "remote" && has_sub) {
    if (key == "promisor" && !(has_value && git_config_false(value))) return "remote." + sub + ".promisor";
    if (key == "uploadpack" || key == "vcs") return "remote." + sub + "." + key;
  }
  if (section == "credential" && key == "helper" && has_value && !value.empty()) return "credential.helper";
  return "";
}

// Keeps what one entry says.
void take_entry(const GitConfigEntry& e, ConfigParts& out, bool& ok) {
  const std::string& section = e.section;
  const std::string& sub = e.subsection;
  const bool has_sub = e.has_subsection;
  const std::string& key = e.key;
  const std::string& value = e.value;
  const bool has_value = e.has_value;
  // A value naming a file or folder that git versions read differently is
  // not known.
  if (e.spacing_varies && ((section == "include" && !has_sub) || (section == "includeif" && has_sub) ||
                           (section == "core" && !has_sub &&
                            (key == "worktree" || key == "hookspath" || key == "fsmonitor" ||
                             key == "excludesfile" || key == "attributesfile")))) {
    ok = false;
    return;
  }
  if ((section == "include" && !has_sub) || (section == "includeif" && has_sub)) {
    if (key == "path") {
      if (!has_value) ok = false;  // git reports the missing value
      else out.includes.push_back(value);
    }
    return;
  }
  std::string note = program_note(section, has_sub, key, value, has_value);
  if (!note.empty()) out.programs.push_back(note);
  if (out.program_files) program_file_words(section, has_sub, key, value, has_value, *out.program_files);
  if (section == "alias" && !has_sub && has_value && out.aliases.size() < 256)
    out.aliases.emplace_back("alias." + key, value);
  if (out.reaching) {
    std::string reach = reach_note(section, sub, has_sub, key, value, has_value);
    if (!reach.empty()) out.reaching->push_back(std::move(reach));
  }
  if (out.filters && section == "filter" && has_sub && has_value && !value.empty() &&
      (key == "clean" || key == "smudge" || key == "process") && out.filters->size() < 64)
    out.filters->push_back(sub);
  if (section == "core" && !has_sub && has_value) {
    if (key == "worktree" && out.worktrees) out.worktrees->push_back(value);
    if ((key == "excludesfile" || key == "attributesfile") && out.read_files && !value.empty())
      out.read_files->push_back(value);
    if (key == "excludesfile" && out.excludes_files && out.excludes_files->size() < 64)
      out.excludes_files->push_back(value);
  }
  if (out.commands && has_value && !value.empty() && out.commands->size() < 256 &&
      (!note.empty() || (section == "core" && key == "pager") || section == "pager"))
    out.commands->push_back(value);
}

bool parse_config(std::string_view text, ConfigParts& out) {
  bool ok = true;
  bool read = read_git_config_text(text, [&](const GitConfigEntry& e) {
    if (ok) take_entry(e, out, ok);
  });
  return read && ok;
}

// The files read for one set of facts: each include is followed once, and
// the walk stops at its limits with one note.
struct Walk {
  size_t seen = 0;
  bool stopped = false;
  std::set<std::string> followed;
  // The core.worktree values read.
  std::vector<std::string> worktrees;
  // Reading the repository's own files (and what they include).
  bool repository = false;
  // The work tree and git folders of the repository git finds (real
  // paths): a file the user's configuration includes from there is the
  // repository's to write.
  std::vector<std::string> repository_places;
};

// What this reader cannot tell may name anything: a note, and where the
// file is the repository's own (or one it includes), its configuration is
// not known whole.
void unknown(Walk& walk, GitConfigFacts& facts, std::string note) {
  facts.programs.push_back(std::move(note));
  if (walk.repository) facts.repository_unread = true;
}

bool below(const std::string& path, const std::string& root) {
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          (root == "/" || path[root.size()] == '/'));
}

std::string real_or_normal(const std::string& path) {
  watch_path(path);
  char real[PATH_MAX];
  if (::realpath(path.c_str(), real)) return real;
  return normalize(path);
}

// Keeps what the file `info` says in the facts, by the scope being read.
void take_file(const GitConfigCache::File& info, const Walk& walk, GitConfigFacts& facts) {
  // Programs the user's own configuration names are the user's choice;
  // the repository's files are what another may have written.
  auto& programs = walk.repository ? facts.programs : facts.user_programs;
  for (const auto& p : info.programs) programs.push_back(p);
  for (const auto& p : info.program_files) facts.program_files.push_back(p);
  for (const auto& e : info.excludes_files) facts.excludes_files.push_back({e, walk.repository});
  for (const auto& a : info.aliases) facts.aliases.push_back(a);
  // So is a fetch or credential helper the user set up.
  if (walk.repository) {
    for (const auto& r : info.reaching) facts.reaching.push_back(r);
    for (const auto& f : info.filters) facts.repository_filters.push_back(f);
  } else {
    for (const auto& f : info.read_files) facts.read_files.push_back(f);
    for (const auto& command : info.commands) facts.commands.push_back(command);
  }
}

void read_config_file(GitConfigCache& cache, const std::string& path, int depth, Walk& walk,
                      GitConfigFacts& facts);

// The files `includes` names, written in the file at `path`.
void follow_includes(GitConfigCache& cache, const std::string& path, const std::vector<std::string>& includes,
                     int depth, Walk& walk, GitConfigFacts& facts) {
  for (const auto& inc : includes) {
    if (walk.stopped) break;
    std::string p;
    if (inc.rfind("~/", 0) == 0) {
      std::string home = env_home();
      if (home.empty()) {
        unknown(walk, facts, "include without a home folder: " + path);
        continue;
      }
      p = home + inc.substr(1);
    } else if (inc.empty() || inc[0] == '~' || inc[0] == '%') {
      // "~user/", "%(prefix)/": places not worked out here.
      unknown(walk, facts, "include not followed: " + inc);
      continue;
    } else if (inc[0] == '/') {
      p = inc;
    } else if (path.empty()) {
      continue;  // git refuses a relative include given outside a file
    } else {
      p = dir_of(path) + "/" + inc;
    }
    if (!walk.followed.insert(normalize(p)).second) continue;
    add_include(facts, p);
    if (!walk.repository) facts.read_files.push_back(normalize(p));
    // A file of the repository the user's configuration includes says
    // what the repository says.
    bool inside = false;
    if (!walk.repository) {
      std::string real = real_or_normal(p);
      for (const auto& place : walk.repository_places) inside = inside || below(real, place);
    }
    if (inside) walk.repository = true;
    read_config_file(cache, p, depth + 1, walk, facts);
    if (inside) walk.repository = false;
  }
}

// One configuration file and its includes.
void read_config_file(GitConfigCache& cache, const std::string& path, int depth, Walk& walk,
                      GitConfigFacts& facts) {
  if (walk.stopped) return;
  if (depth > kMaxIncludeDepth || ++walk.seen > kMaxFiles) {
    walk.stopped = true;
    // The repository's own files may be among those not read.
    facts.repository_unread = true;
    facts.programs.push_back("includes nested too deep: " + path);
    return;
  }
  struct stat st;
  watch_path(path);
  if (::stat(path.c_str(), &st) != 0) {
    // Absent: git skips it too. Any other failure: not read here.
    if (errno != ENOENT && errno != ENOTDIR) unknown(walk, facts, "unreadable: " + path);
    return;
  }
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxConfigBytes) {
    unknown(walk, facts, "unreadable: " + path);
    return;
  }
  auto& c = cache.files;
  auto it = c.find(path);
  if (it == c.end() || !same_file(it->second, st)) {
    GitConfigCache::File info;
    remember_identity(info, st);
    try {
      std::string text = read_regular_file(path, kMaxConfigBytes);
      ConfigParts parts{info.programs,  info.includes,   &info.program_files, info.aliases,
                        &info.reaching, &info.worktrees, &info.read_files,    &info.commands,
                        &info.filters,   &info.excludes_files};
      info.understood = parse_config(text, parts);
      std::string l = utf8::ascii_lower(text);
      info.sha256 = l.find("objectformat") != std::string::npos && l.find("sha256") != std::string::npos;
    } catch (const Error&) {
      // Not kept: what kept it from being read (no descriptor left, a
      // file replaced meanwhile) may pass by the next call.
      watch_give_up();
      unknown(walk, facts, "unreadable: " + path);
      return;
    }
    if (c.size() > 256) c.clear();
    it = c.insert_or_assign(path, std::move(info)).first;
  }
  const GitConfigCache::File& info = it->second;
  // What could not be read may name anything.
  if (!info.understood) unknown(walk, facts, "not understood: " + path);
  take_file(info, walk, facts);
  for (const auto& w : info.worktrees) walk.worktrees.push_back(w);
  std::vector<std::string> includes = info.includes;
  follow_includes(cache, path, includes, depth, walk, facts);
}

// Configuration handed down through this process's environment: the
// entries GIT_CONFIG_COUNT, GIT_CONFIG_KEY_<n> and GIT_CONFIG_VALUE_<n>
// give, and the programs variables name. The user's own, like the user's
// files; what is not read here is noted as naming a program.
void read_environment(GitConfigCache& cache, Walk& walk, GitConfigFacts& facts) {
  for (const char* v : {"GIT_CONFIG_PARAMETERS", "GIT_DIR", "GIT_CONFIG", "GIT_EXEC_PATH", "GIT_COMMON_DIR"})
    if (std::getenv(v)) facts.programs.push_back(std::string("environment: ") + v);
  // A repository, work tree, object store or index chosen by the
  // environment: git reads another one than the layout reader finds.
  for (const char* v : {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY", "GIT_INDEX_FILE"})
    if (std::getenv(v)) facts.reaching.push_back(std::string("environment: ") + v);
  for (const char* v : {"GIT_EXTERNAL_DIFF", "GIT_SSH", "GIT_SSH_COMMAND", "GIT_ASKPASS", "GIT_EDITOR"}) {
    const char* value = std::getenv(v);
    if (!value) continue;
    facts.user_programs.push_back(std::string("environment: ") + v);
    if (*value) facts.commands.emplace_back(value);
  }
  if (const char* pager = std::getenv("GIT_PAGER"); pager && *pager) facts.commands.emplace_back(pager);
  const char* count_text = std::getenv("GIT_CONFIG_COUNT");
  if (!count_text) return;
  char* end = nullptr;
  errno = 0;
  unsigned long count = std::strtoul(count_text, &end, 10);
  if (errno != 0 || end == count_text || *end != '\0' || count > 1000) {
    facts.programs.push_back("environment: GIT_CONFIG_COUNT");
    return;
  }
  GitConfigCache::File info;
  ConfigParts parts{info.programs,  info.includes,   &info.program_files, info.aliases,
                    &info.reaching, &info.worktrees, &info.read_files,    &info.commands,
                    &info.filters,   &info.excludes_files};
  bool ok = true;
  for (unsigned long i = 0; i < count && ok; ++i) {
    const char* key = std::getenv(("GIT_CONFIG_KEY_" + std::to_string(i)).c_str());
    const char* value = std::getenv(("GIT_CONFIG_VALUE_" + std::to_string(i)).c_str());
    if (!key || !value) {
      ok = false;  // git refuses the whole environment then
      break;
    }
    // "section.name" or "section.subsection.name": the section and the
    // name in any case, the subsection as written.
    std::string_view k(key);
    size_t first = k.find('.'), last = k.rfind('.');
    if (first == std::string_view::npos || first == 0 || last + 1 >= k.size()) {
      ok = false;
      break;
    }
    GitConfigEntry e;
    e.section = utf8::ascii_lower(k.substr(0, first));
    e.key = utf8::ascii_lower(k.substr(last + 1));
    e.has_subsection = first != last;
    if (e.has_subsection) e.subsection = std::string(k.substr(first + 1, last - first - 1));
    e.value = value;
    e.has_value = true;
    take_entry(e, parts, ok);
  }
  if (!ok) facts.programs.push_back("environment: GIT_CONFIG_COUNT");
  take_file(info, walk, facts);
  for (const auto& w : info.worktrees) walk.worktrees.push_back(w);
  follow_includes(cache, "", info.includes, 0, walk, facts);
}

// The system's and the user's own files, with what they include, and the
// configuration of the environment.
void read_user_files(GitConfigCache& cache, Walk& walk, GitConfigFacts& facts) {
  if (!std::getenv("GIT_CONFIG_NOSYSTEM")) {
    const char* sys = std::getenv("GIT_CONFIG_SYSTEM");
    read_config_file(cache, sys ? sys : "/etc/gitconfig", 0, walk, facts);
  }
  if (const char* global = std::getenv("GIT_CONFIG_GLOBAL")) {
    read_config_file(cache, global, 0, walk, facts);
  } else {
    std::string home = env_home();
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    std::string xdg_file = xdg && *xdg ? std::string(xdg) + "/git/config" : home + "/.config/git/config";
    read_config_file(cache, xdg_file, 0, walk, facts);
    if (!home.empty()) read_config_file(cache, home + "/.gitconfig", 0, walk, facts);
  }
  read_environment(cache, walk, facts);
}

bool exists(const std::string& p) {
  watch_path(p);
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Whether a folder holds the names of a bare repository, in any form git
// might accept.
bool looks_bare(const std::string& d) {
  return exists(d + "/HEAD") && exists(d + "/objects") && exists(d + "/refs");
}

// Whether the index of the git folder `git_dir` holds a gitlink (a nested
// repository git looks into), its shared part too for a split index; an
// index this reader cannot read whole as git does is noted as such.
void read_index(GitConfigCache& caches, const std::string& git_dir, size_t oid_size, GitConfigFacts& facts) {
  auto& cache = caches.indexes;
  const std::string path = git_dir + "/index";
  watch_path(path);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) facts.programs.push_back("unreadable: " + path);
    return;
  }
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxIndexBytes) {
    facts.programs.push_back("unreadable: " + path);
    return;
  }
  auto it = cache.find(path);
  bool fresh = it != cache.end() && same_file(it->second, st);
  if (fresh && !it->second.shared.empty()) {
    watch_path(it->second.shared);
    struct stat shared_st;
    fresh = ::stat(it->second.shared.c_str(), &shared_st) == 0 && same_file(it->second.shared_identity, shared_st);
  }
  if (!fresh) {
    GitConfigCache::Index info;
    remember_identity(info, st);
    // The split index's shared part, named in the index: what is read of
    // it is kept only while the git folder's names stay the same.
    watch_path(git_dir);
    GitIndexListing listing = read_git_index(git_dir, oid_size, kMaxIndexBytes);
    info.understood = listing.understood;
    info.gitlink = listing.has_gitlink();
    if (listing.split) {
      // The shared part is named by its content; its identity is kept too.
      info.shared = git_dir + "/" + listing.shared_name;
      watch_path(info.shared);
      struct stat shared_st;
      if (::stat(info.shared.c_str(), &shared_st) == 0) remember_identity(info.shared_identity, shared_st);
      else info.understood = false;
    }
    if (cache.size() > 16) cache.clear();
    it = cache.insert_or_assign(path, info).first;
  }
  if (!it->second.understood) facts.programs.push_back("index not understood: " + path);
  else if (it->second.gitlink) facts.programs.push_back("gitlink in the index");
}

// The repository's own files: configuration, index, hooks, submodules.
void read_repository(GitConfigCache& cache, const std::string& worktree, const std::string& gitdir,
                     const std::string& common, Walk& walk, GitConfigFacts& facts) {
  // Submodules run git with their own configuration.
  if (exists(common + "/modules") || (!worktree.empty() && exists(worktree + "/.gitmodules")))
    facts.programs.push_back("submodules");
  walk.repository = true;
  read_config_file(cache, common + "/config", 0, walk, facts);
  read_config_file(cache, gitdir + "/config.worktree", 0, walk, facts);
  if (exists(common + "/hooks/post-index-change")) facts.programs.push_back("hooks/post-index-change");
  // The object format decides the size of the ids in the index; a wrong
  // guess only makes the index unreadable here.
  auto it = cache.files.find(common + "/config");
  bool sha256 = it != cache.files.end() && it->second.sha256;
  read_index(cache, gitdir, sha256 ? 32 : 20, facts);
}

// Whether `path` (real) lies in the project or in this repository's git
// folders.
bool inside_own(const std::string& project, const GitLayout& layout, const std::string& path) {
  auto below = [&](const std::string& root) {
    return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                            (root == "/" || path[root.size()] == '/'));
  };
  if (below(project)) return true;
  for (const auto& f : layout.folders)
    if (below(f.string())) return true;
  return false;
}

// The work tree and object store the configuration sets, when they reach
// beyond the project and this repository's git folders.
void note_reach_beyond(const std::string& dir, const GitLayout& layout, const Walk& walk, GitConfigFacts& facts) {
  std::string project = real_or_normal(dir);
  const std::string git_dir = layout.git_dir.string();
  for (const auto& w : walk.worktrees) {
    // Relative to the git folder, as git takes it.
    std::string named = real_or_normal(!w.empty() && w[0] == '/' ? w : git_dir + "/" + w);
    if (named != layout.work_tree.string() && !inside_own(project, layout, named)) {
      facts.reaching.push_back("core.worktree");
      break;
    }
  }
  const std::string objects = layout.common_dir.string() + "/objects";
  std::string alternates;
  watch_path(objects + "/info/alternates");
  try {
    alternates = read_regular_file(objects + "/info/alternates", kMaxConfigBytes);
  } catch (const Error&) {
    // Absent as a rule; any other failure: not read here.
    if (exists(objects + "/info/alternates")) facts.reaching.push_back("objects/info/alternates");
  }
  for (std::string_view rest = alternates; !rest.empty();) {
    size_t end = rest.find('\n');
    std::string_view line = utf8::trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.empty() || line[0] == '#') continue;
    std::string written(line);
    // A quoted path: not worked out here.
    if (written[0] == '"' || !inside_own(project, layout,
                                         real_or_normal(written[0] == '/' ? written : objects + "/" + written))) {
      facts.reaching.push_back("objects/info/alternates");
      break;
    }
  }
  if (std::getenv("GIT_ALTERNATE_OBJECT_DIRECTORIES")) facts.reaching.push_back("environment: GIT_ALTERNATE_OBJECT_DIRECTORIES");
}

}  // namespace

bool git_key_runs_program(std::string_view key) {
  std::string k = utf8::ascii_lower(key);
  size_t first = k.find('.'), last = k.rfind('.');
  if (first == std::string::npos || first == 0 || last + 1 >= k.size()) return false;
  std::string section = k.substr(0, first), name = k.substr(last + 1);
  bool sub = first != last;
  if (section == "core")
    return !sub && (name == "fsmonitor" || name == "hookspath" || name == "sshcommand" || name == "askpass" ||
                    name == "gitproxy" || name == "alternaterefscommand" || name == "pager" ||
                    name == "editor");
  if (section == "diff") return name == "external" || (sub && (name == "textconv" || name == "command"));
  if (section == "filter" || section == "pager") return true;
  if (section == "gpg") return name == "program";
  if (section == "sequence") return name == "editor";
  if (section == "credential") return name == "helper";
  if (section == "interactive") return name == "difffilter";
  if (section == "merge" || section == "mergetool" || section == "difftool")
    return sub && (name == "driver" || name == "cmd");
  if (section == "uploadpack") return name == "packobjectshook";
  if (section == "sendemail") return name == "sendmailcmd" || name == "tocmd" || name == "cccmd";
  return name == "textconv";
}

namespace {

GitConfigFacts read_git_config_facts(const std::string& dir, GitConfigCache& cache) {
  GitConfigFacts facts;
  Walk walk;
  facts.layout_of = dir;
  facts.layout = find_git_layout(dir);
  {
    const GitLayout& found = facts.layout;
    if (found.standing != GitStanding::none && found.standing != GitStanding::home)
      walk.repository_places.push_back(found.work_tree.string());
    for (const auto& folder : {found.git_dir, found.common_dir})
      if (!folder.empty()) walk.repository_places.push_back(folder.string());
  }
  read_user_files(cache, walk, facts);
  // The repository git finds from `dir`, as git looks for it: at each
  // folder upwards a ".git" (a folder git takes for a git folder, or a file
  // naming one), else the folder itself laid out as a bare repository.
  std::string cur = dir;
  for (int guard = 0; guard < 256 && !cur.empty(); ++guard) {
    std::string dotgit = cur + "/.git";
    struct stat st;
    watch_path(dotgit);
    if (::stat(dotgit.c_str(), &st) == 0) {
      // The folder asked about was read above.
      GitLayout layout = cur == dir ? facts.layout : find_git_layout(cur);
      watch_path(cur);
      char here[PATH_MAX];
      if (::realpath(cur.c_str(), here) && layout.work_tree == here) {
        if (layout.git_dir.empty()) {
          facts.programs.push_back("unreadable: " + dotgit);
          return facts;
        }
        // A git folder outside this work tree that does not link back:
        // another repository's configuration, objects and history.
        if (layout.standing == GitStanding::foreign)
          facts.reaching.push_back("git folder of another repository: " + layout.git_dir.string() +
                                   (layout.why.empty() ? "" : " (" + layout.why + ")"));
        // Its history holds HOME's files.
        if (layout.standing == GitStanding::home)
          facts.reaching.push_back("work tree at or above HOME: " + layout.work_tree.string());
        read_repository(cache, cur, layout.git_dir, layout.common_dir, walk, facts);
        note_reach_beyond(dir, layout, walk, facts);
        return facts;
      }
      if (!S_ISDIR(st.st_mode)) {
        facts.programs.push_back("unusual: " + dotgit);
        return facts;
      }
      // git passes a folder it does not take for a git folder and looks
      // further up: read what it may find there too.
      read_repository(cache, cur, dotgit, dotgit, walk, facts);
    } else if (errno != ENOENT && errno != ENOTDIR) {
      facts.programs.push_back("unreadable: " + dotgit);
      return facts;
    }
    // A bare repository's configuration, hooks and settings apply to any
    // command run inside it.
    if (looks_bare(cur)) {
      facts.programs.push_back("bare repository layout: " + cur);
      return facts;
    }
    if (cur == "/") break;
    cur = dir_of(cur);
  }
  return facts;
}

}  // namespace

GitConfigFacts git_config_facts(const std::string& dir, GitConfigCache& cache) {
  // Read once per folder and environment, and again only when a file or
  // folder it was read from changed: every decision on a line asks.
  std::string key = dir;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("GIT_") || entry.starts_with("HOME=") || entry.starts_with("XDG_CONFIG_HOME=")) {
      key += '\0';
      key += entry;
    }
  }
  return cache.facts.get(key, [&] { return read_git_config_facts(dir, cache); });
}

GitConfigFacts user_git_config_facts(GitConfigCache& cache) {
  GitConfigFacts facts;
  Walk walk;
  read_user_files(cache, walk, facts);
  return facts;
}

std::string git_excludes_file(const GitConfigFacts& facts, bool user_only, const std::string& top) {
  const std::string* value = nullptr;
  for (const auto& e : facts.excludes_files)
    if (!user_only || !e.repository) value = &e.value;
  std::string home = env_home();
  if (!value) {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg) return std::string(xdg) + "/git/ignore";
    return home.empty() ? "" : home + "/.config/git/ignore";
  }
  const std::string& v = *value;
  if (v.empty()) return "";
  if (v[0] == '~') {
    size_t slash = v.find('/');
    std::string user = v.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string rest = slash == std::string::npos ? "" : v.substr(slash);
    if (user.empty()) return home.empty() ? "" : home + rest;
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[4096];
    if (::getpwnam_r(user.c_str(), &pw, buf, sizeof buf, &found) != 0 || !found || !found->pw_dir) return "";
    return std::string(found->pw_dir) + rest;
  }
  if (v[0] == '/') return v;
  return top + "/" + v;
}

bool git_config_includes_file(const GitConfigFacts& facts, const std::vector<std::string>& paths) {
  for (const auto& inc : facts.includes)
    for (const auto& p : paths)
      if (inc == p) return true;
  return false;
}

bool git_config_names_file(const std::string& dir, const GitConfigFacts& facts, const std::vector<std::string>& paths) {
  if (facts.program_files.empty()) return false;
  // The top of the work tree: where git runs hooks and the commands its
  // configuration names.
  std::string top = dir;
  for (std::string cur = dir; !cur.empty();) {
    if (exists(cur + "/.git")) {
      top = cur;
      break;
    }
    if (cur == "/") break;
    cur = dir_of(cur);
  }
  auto below = [](const std::string& p, const std::string& named) {
    return p == named || (p.size() > named.size() && p.compare(0, named.size(), named) == 0 &&
                          (named == "/" || p[named.size()] == '/'));
  };
  for (const auto& written : facts.program_files) {
    std::string named;
    if (written.rfind("~/", 0) == 0) {
      std::string home = env_home();
      if (home.empty()) continue;
      named = normalize(home + written.substr(1));
    } else {
      named = normalize(written[0] == '/' ? written : top + "/" + written);
    }
    std::vector<std::string> forms{named};
    char real[PATH_MAX];
    if (::realpath(named.c_str(), real) && named != real) forms.emplace_back(real);
    for (const auto& f : forms)
      for (const auto& p : paths)
        if (below(p, f)) return true;
  }
  return false;
}

bool git_format_checks_signatures(std::string_view format) {
  return format.find("%G") != std::string_view::npos || format.find("%(signature") != std::string_view::npos;
}

}  // namespace kiv
