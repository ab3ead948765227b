#include "git/index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

#include "base/error.h"
#include "base/git_layout.h"
#include "base/fd.h"
#include "base/hash.h"
#include "base/io.h"
#include "base/own_temp.h"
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

namespace {

std::uint32_t be32(std::string_view d, size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(d[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 3]));
}

std::uint16_t be16(std::string_view d, size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(d[at]) << 8 | static_cast<unsigned char>(d[at + 1]));
}

// Whether the last part of `path` matches the pattern kReplacementTempExclusion
// leaves out, ".*.kivtmp.[0-9]*.??????", byte by byte as git matches it:
// "." + anything + ".kivtmp." + a digit + anything + "." + six bytes.
bool named_like_replacement_temp(std::string_view path) {
  const size_t slash = path.rfind('/');
  std::string_view leaf = slash == std::string_view::npos ? path : path.substr(slash + 1);
  constexpr std::string_view kMark = ".kivtmp.";
  if (leaf.size() < 17 || leaf.front() != '.' || leaf[leaf.size() - 7] != '.') return false;
  std::string_view middle = leaf.substr(1, leaf.size() - 8);
  for (size_t at = middle.find(kMark); at != std::string_view::npos; at = middle.find(kMark, at + 1))
    if (at + kMark.size() < middle.size() && middle[at + kMark.size()] >= '0' && middle[at + kMark.size()] <= '9')
      return true;
  return false;
}

// Git's varint of index version 4 at `pos`, moved past it; none when it
// runs past `end` or overflows.
std::optional<std::uint64_t> index_varint(std::string_view d, size_t& pos, size_t end) {
  if (pos >= end) return std::nullopt;
  unsigned char c = static_cast<unsigned char>(d[pos++]);
  std::uint64_t value = c & 127;
  while (c & 128) {
    if (pos >= end || value >= (std::uint64_t{1} << 56)) return std::nullopt;
    c = static_cast<unsigned char>(d[pos++]);
    value = ((value + 1) << 7) + (c & 127);
  }
  return value;
}

// Whether `git add -A` on a copy of this index (SHA-1 object names) sees the
// working tree exactly as it would starting from an empty index. Entries
// marked assume-unchanged or skip-worktree are not re-read by git, so their
// working-tree content would be missed; a split index keeps entries (and
// their marks) in a second file, and a sparse index folds whole folders. Any
// of these, or an index this reader does not understand, answers false.
// `temp_named`, when given, receives the entries whose names look like
// kiv's temporaries (named_like_replacement_temp).
//
// `racy`, when given, learns whether an entry other than a submodule was
// written in the second of `index_seconds` (the index file's modification
// time) or later: git cannot trust its stat data and reads it whole.
//
// `gitlinks`, when given, receives the paths of the entries that are
// gitlinks (mode 160000).
bool index_can_seed(std::string_view d, std::vector<std::string>* temp_named = nullptr,
                    std::int64_t index_seconds = 0, bool* racy = nullptr,
                    std::vector<std::string>* gitlinks = nullptr) {
  constexpr size_t kHash = 20;
  // Bounds for what a repository's index may make this reader keep: longer
  // names, or more of them named like temporaries, and git is asked.
  constexpr size_t kMaxName = 4096, kMaxTempNamed = 10'000;
  if (d.size() < 12 + kHash || d.substr(0, 4) != "DIRC") return false;
  std::uint32_t version = be32(d, 4), count = be32(d, 8);
  if (version < 2 || version > 4) return false;
  const size_t end = d.size() - kHash;  // the trailing checksum
  size_t pos = 12;
  std::string previous;  // version 4 stores each name as a change of the one before
  for (std::uint32_t n = 0; n < count; ++n) {
    // Stat data (40 bytes), object name, flags.
    size_t name = pos + 40 + kHash + 2;
    if (name > end) return false;
    std::uint16_t flags = be16(d, name - 2);
    if (flags & 0x8000) return false;  // assume-unchanged
    // Stat data: ctime, mtime (seconds, nanoseconds each), dev, ino, mode.
    if (racy && (be32(d, pos + 24) & 0170000) != 0160000 && index_seconds != 0 &&
        static_cast<std::int64_t>(be32(d, pos + 8)) >= index_seconds)
      *racy = true;
    const bool gitlink = (be32(d, pos + 24) & 0170000) == 0160000;
    if (flags & 0x4000) {
      if (version < 3 || name + 2 > end) return false;
      if (be16(d, name) & 0x4000) return false;  // skip-worktree
      name += 2;
    }
    if (version == 4) {
      // A varint (bytes to drop from the end of the previous name), then the
      // rest of the name ending in NUL, without padding.
      std::optional<std::uint64_t> drop = index_varint(d, name, end);
      if (!drop || *drop > previous.size()) return false;
      size_t nul = d.find('\0', name);
      if (nul == std::string_view::npos || nul >= end) return false;
      if (previous.size() - *drop + (nul - name) > kMaxName) return false;
      previous.resize(previous.size() - *drop);
      previous.append(d.substr(name, nul - name));
      if (temp_named && named_like_replacement_temp(previous)) temp_named->push_back(previous);
      if (temp_named && temp_named->size() > kMaxTempNamed) return false;
      if (gitlinks && gitlink) gitlinks->push_back(previous);
      pos = nul + 1;
    } else {
      // The name ends in NUL and the entry is padded to a multiple of 8.
      size_t nul = d.find('\0', name);
      if (nul == std::string_view::npos || nul >= end) return false;
      std::string_view path = d.substr(name, nul - name);
      if (temp_named && named_like_replacement_temp(path)) temp_named->emplace_back(path);
      if (temp_named && temp_named->size() > kMaxTempNamed) return false;
      if (gitlinks && gitlink) gitlinks->emplace_back(path);
      pos += (name - pos + (nul - name) + 8) & ~size_t{7};
      if (pos > end) return false;
    }
  }
  while (end - pos >= 8) {
    std::string_view sig = d.substr(pos, 4);
    if (sig == "link" || sig == "sdir") return false;
    std::uint32_t size = be32(d, pos + 4);
    pos += 8;
    if (size > end - pos) return false;
    pos += size;
  }
  return pos == end;
}

// Whether the repository names its objects with something other than SHA-1.
bool other_object_format(const GitLayout& layout) {
  std::string config;
  try {
    config = read_regular_file(layout.common_dir / "config", 1 << 20);
  } catch (const Error&) {
    return true;
  }
  for (char& c : config) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return config.find("objectformat") != std::string::npos;
}

}  // namespace

namespace {

// What a kept copy begins with: its form and the user's index it stands for.
constexpr std::string_view kKeptHeader = "kiv refreshed index 1 ";
// How many kept copies there may be (one per repository).
constexpr size_t kMaxKept = 32;

constexpr uint64_t kMaxSeed = uint64_t{256} << 20;

// The slot of the index `data` read from `user_index`; none without a home
// (the copy would land in the project).
std::optional<RefreshedIndexSlot> slot_for(const fs::path& user_index, std::string_view data) {
  if (!home_dir()) return std::nullopt;
  std::error_code ec;
  fs::path real = fs::canonical(user_index, ec);
  if (ec) return std::nullopt;
  return RefreshedIndexSlot{kiv_dir() / "index-cache" / (blake3_hex(real.native()).substr(0, 32) + ".index"),
                            blake3_hex(data)};
}

// The kept copy in `slot` and its times; false when there is none for
// that very index.
bool read_kept(const RefreshedIndexSlot& slot, std::string& body, struct stat& st) {
  std::string data;
  try {
    int fd = open_regular_file(slot.file, O_RDONLY | O_NOFOLLOW);
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return false;
    }
    read_regular_fd_blocks(fd, kMaxSeed + 256, [&](std::string_view block) {
      data.append(block);
      return true;
    });
  } catch (const Error&) {
    return false;
  }
  const std::string header = std::string(kKeptHeader) + slot.stands_for + "\n";
  if (!data.starts_with(header)) return false;
  body = data.substr(header.size());
  return true;
}

// Leaves at most kMaxKept copies in `dir`, the most recently kept, and no
// temporary of a run that ended.
void bound_kept(const fs::path& dir) {
  remove_stale_temps(dir, StaleKind::files, own_temp_owner);
  std::vector<std::pair<std::int64_t, fs::path>> kept;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (it->path().extension() != ".index" || ::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    kept.emplace_back(static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec, it->path());
    if (kept.size() > 10'000) break;
  }
  if (kept.size() <= kMaxKept) return;
  std::sort(kept.begin(), kept.end());
  for (size_t i = 0; i + kMaxKept < kept.size(); ++i) ::unlink(kept[i].second.c_str());
}

}  // namespace

bool seed_index(const GitLayout& layout, const fs::path& index, std::vector<std::string>& temp_named,
                std::optional<RefreshedIndexSlot>* refresh) {
  if (refresh) refresh->reset();
  if (layout.git_dir.empty() || layout.common_dir.empty()) return false;
  // The repository may hold anything at that name: a FIFO or a device is
  // never waited on or read, and a copy too large to be worth it is not made.
  const fs::path user_index = layout.git_dir / "index";
  struct stat st {};
  std::string data;
  try {
    int fd = open_regular_file(user_index, O_RDONLY | O_NOFOLLOW);
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return false;
    }
    if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) <= kMaxSeed) data.reserve(static_cast<size_t>(st.st_size));
    read_regular_fd_blocks(fd, kMaxSeed, [&](std::string_view block) {
      data.append(block);
      return true;
    });
  } catch (const Error&) {
    return false;
  }
  temp_named.clear();
  bool racy = false;
  if (!index_can_seed(data, &temp_named, st.st_mtim.tv_sec, &racy) || other_object_format(layout)) return false;
  // A copy git refreshed stands in for a racy index, entry for entry.
  std::string_view copy = data;
  std::string kept;
  if (racy && refresh) {
    std::optional<RefreshedIndexSlot> slot = slot_for(user_index, data);
    std::vector<std::string> kept_named;
    struct stat kept_st {};
    if (slot && read_kept(*slot, kept, kept_st) && index_can_seed(kept, &kept_named)) {
      copy = kept;
      st = kept_st;
      temp_named = std::move(kept_named);
    } else {
      *refresh = std::move(slot);
    }
  }
  UniqueFd out(::open(index.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out.valid()) return false;
  bool ok = write_all(out.get(), copy) == 0;
  if (ok) {
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ok = ::futimens(out.get(), times) == 0;
  }
  if (out.close() != 0) ok = false;
  if (!ok) {
    ::unlink(index.c_str());
    if (refresh) refresh->reset();
  }
  return ok;
}

void keep_refreshed_index(const fs::path& index, const RefreshedIndexSlot& slot) {
  try {
    struct stat st {};
    std::string data;
    int fd = open_regular_file(index, O_RDONLY | O_NOFOLLOW);
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return;
    }
    read_regular_fd_blocks(fd, kMaxSeed, [&](std::string_view block) {
      data.append(block);
      return true;
    });
    if (!index_can_seed(data)) return;
    const fs::path dir = slot.file.parent_path();
    ensure_private_dir(dir.parent_path());
    ensure_private_dir(dir);
    UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir_fd.valid()) return;
    std::string temp;
    UniqueFd out = create_own_temp(dir_fd.get(), slot.file.filename().native(), temp);
    if (!out.valid()) return;
    // The copy keeps the time git gave the index: git's judgement of its
    // entries rests on it.
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    bool ok = write_all(out.get(), std::string(kKeptHeader) + slot.stands_for + "\n") == 0 &&
              write_all(out.get(), data) == 0 && ::futimens(out.get(), times) == 0;
    if (out.close() != 0) ok = false;
    if (!ok || ::renameat(dir_fd.get(), temp.c_str(), dir_fd.get(), slot.file.filename().c_str()) != 0) {
      ::unlinkat(dir_fd.get(), temp.c_str(), 0);
      return;
    }
    bound_kept(dir);
  } catch (const std::exception&) {
  }
}

bool index_gitlinks(const GitLayout& layout, const fs::path& index, std::vector<std::string>& gitlinks) {
  gitlinks.clear();
  std::string data;
  try {
    data = read_regular_file(index, kMaxSeed);
  } catch (const Error&) {
    return false;
  }
  if (other_object_format(layout) || !index_can_seed(data, nullptr, 0, nullptr, &gitlinks)) {
    gitlinks.clear();
    return false;
  }
  return true;
}

}  // namespace kiv
