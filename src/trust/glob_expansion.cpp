#include "trust/glob_expansion.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/fd.h"
#include "base/text.h"

namespace kiv {

using sh::ShellWord;

namespace {

constexpr size_t kMaxGlobMatches = 10'000;

// The names in a directory, kept while the directory stays unchanged.
const std::vector<std::string>* list_dir(std::map<std::string, DirListing>& cache, const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
  int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  auto it = cache.find(dir);
  if (it != cache.end() && it->second.dev == st.st_dev && it->second.ino == st.st_ino &&
      it->second.mtime == mtime)
    return &it->second.names;
  DirListing l{st.st_dev, st.st_ino, mtime, {}};
  UniqueDir d(::opendir(dir.c_str()));
  if (!d) return nullptr;
  while (dirent* e = ::readdir(d.get())) {
    if (l.names.size() > kMaxGlobMatches) break;
    l.names.emplace_back(e->d_name);
  }
  if (l.names.size() > kMaxGlobMatches) return nullptr;
  if (cache.size() > 512) cache.clear();
  return &cache.insert_or_assign(dir, std::move(l)).first->second.names;
}

}  // namespace

bool expand_glob(PolicyContext& ctx, const ShellWord& w, std::vector<ShellWord>& out, bool brackets) {
  const RuleSet& rules = ctx.rules;
  const std::string& pat = w.text;
  const char* wild = brackets ? "*?[" : "*?";
  if (pat.empty() || pat.find_first_of(wild) == std::string::npos) return false;
  for (char c : pat)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("._/-+@%,:=*?", c) ||
          (brackets && std::strchr("[]!^", c))))
      return false;
  bool absolute = pat[0] == '/';
  if (!absolute && (ctx.dir_changed || rules.project_root.empty())) return false;
  std::vector<std::string> parts = split_on(pat, '/');
  std::vector<std::string> found{""};  // matches so far, relative to the start
  std::string base = absolute ? "" : rules.project_root;
  size_t visited = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& comp = parts[i];
    if (comp.empty() && i == 0 && absolute) continue;
    std::vector<std::string> next;
    for (const auto& f : found) {
      std::string prefix = f.empty() ? (absolute ? "/" : "") : f + "/";
      if (comp.find_first_of(wild) == std::string::npos) {
        next.push_back(prefix + comp);
        continue;
      }
      std::string dir = base + (base.empty() ? "" : "/") + (f.empty() ? "." : f);
      if (absolute) dir = f.empty() ? "/" : f;
      const auto* names = list_dir(ctx.cache.listings, dir);
      if (!names) continue;
      for (const auto& n : *names) {
        if (++visited > kMaxGlobMatches) return false;
        // dash matches "." and ".." with a leading ".": counted as matches.
        if ((n == "." || n == "..") && comp[0] != '.') continue;
        if (::fnmatch(comp.c_str(), n.c_str(), FNM_PERIOD) == 0) next.push_back(prefix + n);
      }
      if (next.size() > kMaxGlobMatches) return false;
    }
    found = std::move(next);
    if (found.empty()) break;
  }
  std::vector<ShellWord> matches;
  for (auto& f : found) {
    struct stat st;
    std::string full = absolute ? f : rules.project_root + "/" + f;
    if (::lstat(full.c_str(), &st) != 0) continue;
    if (f[0] == '-') return false;
    // The names do not show in the line as written.
    matches.push_back({std::move(f), true, false});
  }
  // In the order sh hands them over: dash sorts the names of one word by
  // their bytes (bash by the locale's collation, the same in C and C.UTF-8).
  std::sort(matches.begin(), matches.end(), [](const ShellWord& a, const ShellWord& b) { return a.text < b.text; });
  if (matches.empty()) matches.push_back({pat, true, true});  // sh passes the pattern on
  for (auto& m : matches) out.push_back(std::move(m));
  return true;
}

}  // namespace kiv
