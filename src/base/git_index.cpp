#include "base/git_index.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

#include "base/error.h"
#include "base/git_layout.h"
#include "base/paths.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMaxIndex = uint64_t{1} << 30;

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
  const GitLayout layout = find_git_layout(folder);
  if (layout.standing == GitStanding::none) return false;
  const fs::path& git_dir = layout.git_dir;
  if (git_dir.empty()) return true;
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
