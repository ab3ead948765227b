#include "base/git_index.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

#include "base/error.h"
#include "base/paths.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMaxIndex = uint64_t{1} << 30;
constexpr uint64_t kMaxGitFile = 4096;

enum class Found { none, yes, unsure };

// The repository's git folder for the work tree that holds `folder`: the
// nearest ".git" on the way up, a folder or a file naming one.
Found find_git_dir(fs::path folder, fs::path& git_dir) {
  std::error_code ec;
  folder = fs::absolute(folder, ec);
  if (ec) return Found::unsure;
  for (;;) {
    fs::path dot = folder / ".git";
    struct stat st {};
    if (::lstat(dot.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode) && ::stat(dot.c_str(), &st) != 0) return Found::unsure;
      if (S_ISDIR(st.st_mode)) {
        git_dir = dot;
        return Found::yes;
      }
      if (!S_ISREG(st.st_mode)) return Found::unsure;
      std::string text;
      try {
        text = read_regular_file(dot, kMaxGitFile);
      } catch (const Error&) {
        return Found::unsure;
      }
      constexpr std::string_view kPrefix = "gitdir: ";
      if (!text.starts_with(kPrefix)) return Found::unsure;
      std::string target = text.substr(kPrefix.size(), text.find_first_of("\r\n") - kPrefix.size());
      if (target.empty()) return Found::unsure;
      git_dir = fs::path(target).is_absolute() ? fs::path(target) : folder / target;
      return Found::yes;
    }
    if (errno != ENOENT && errno != ENOTDIR) return Found::unsure;
    if (!folder.has_relative_path()) return Found::none;
    folder = folder.parent_path();
  }
}

// Whether an index file (or a split index's shared part) may list `leaf`.
bool index_may_list(const fs::path& index, std::string_view leaf) {
  struct stat st {};
  if (::lstat(index.c_str(), &st) != 0) return errno != ENOENT;
  // Entries of versions 2 and 3 end in the whole path and a NUL; version 4
  // shortens paths against the one before, and a sparse index lists
  // folders for the files beneath them: neither is read here.
  const std::string name = std::string(leaf) + '\0';
  const std::string_view sparse = "sdir";
  bool header_ok = false, found = false;
  std::string carry;
  try {
    read_regular_file_blocks(index, kMaxIndex, [&](std::string_view block) {
      std::string window = carry;
      window.append(block);
      if (!header_ok) {
        if (window.size() < 12) {
          carry = window;
          return true;
        }
        if (window.compare(0, 4, "DIRC") != 0 || window[4] || window[5] || window[6] ||
            (window[7] != 2 && window[7] != 3)) {
          found = true;
          return false;
        }
        header_ok = true;
      }
      if (window.find(name) != std::string::npos || window.find(sparse) != std::string::npos) {
        found = true;
        return false;
      }
      size_t keep = std::max(name.size(), sparse.size());
      carry = window.size() > keep ? window.substr(window.size() - keep) : window;
      return true;
    });
  } catch (const Error&) {
    return true;
  }
  return found || !header_ok;
}

}  // namespace

bool git_index_may_list(const fs::path& folder, std::string_view leaf) {
  fs::path git_dir;
  switch (find_git_dir(folder, git_dir)) {
    case Found::none: return false;
    case Found::unsure: return true;
    case Found::yes: break;
  }
  struct stat st {};
  if (::stat(git_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return true;
  if (index_may_list(git_dir / "index", leaf)) return true;
  // A split index keeps most entries in "sharedindex.<hash>" beside it.
  std::error_code ec;
  fs::directory_iterator it(git_dir, ec), end;
  if (ec) return true;
  int looked = 0;
  for (; it != end; it.increment(ec)) {
    if (ec || ++looked > 10000) return true;
    if (it->path().filename().native().starts_with("sharedindex.") &&
        index_may_list(it->path(), leaf))
      return true;
  }
  return ec.operator bool();
}

}  // namespace kiv
