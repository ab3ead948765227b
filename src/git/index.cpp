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

}  // namespace

namespace {

// Bounds of what an index may make this reader keep.
constexpr size_t kMaxIndexName = 64 << 10;
constexpr size_t kMaxIndexNameBytes = size_t{256} << 20;

std::uint64_t index_be64(std::string_view d, size_t at) {
  return std::uint64_t{be32(d, at)} << 32 | be32(d, at + 4);
}

// git's order of entries: by path bytes, then by stage.
bool entry_before(const GitIndexEntry& a, const GitIndexEntry& b) {
  int c = a.path.compare(b.path);
  return c < 0 || (c == 0 && a.stage < b.stage);
}

// One index file as written: its entries (names as stored; a split index
// leaves the names of replacing entries empty) and what its extensions say.
struct IndexFile {
  std::uint32_t version = 0;
  std::vector<GitIndexEntry> entries;
  std::optional<std::string> link;  // the "link" extension's data
  bool sdir = false;
  std::string checksum;  // the trailing hash
};

// An EWAH bitmap as git stores it (bit count, word count, the words, the
// position of the last run word), its set bits in order. False where git's
// reader fails or would read past the words; positions at or beyond
// `limit` stop the walk as false too (git refuses them).
bool ewah_bits(std::string_view d, size_t& pos, size_t limit, std::vector<size_t>& bits) {
  if (d.size() - pos < 8) return false;
  std::uint32_t words = be32(d, pos + 4);
  pos += 8;
  if ((d.size() - pos) / 8 < words || d.size() - pos - size_t{words} * 8 < 4) return false;
  const size_t first = pos;
  pos += size_t{words} * 8 + 4;
  std::uint64_t bit = 0;
  for (size_t w = 0; w < words;) {
    std::uint64_t run = index_be64(d, first + w * 8);
    ++w;
    std::uint64_t run_words = (run >> 1) & 0xFFFFFFFFu, literals = run >> 33;
    if (run & 1) {
      if (run_words > 0 && bit + 64 * run_words > limit) return false;
      for (std::uint64_t k = 0; k < 64 * run_words; ++k) bits.push_back(static_cast<size_t>(bit++));
    } else {
      bit += 64 * run_words;
    }
    if (literals > words - w) return false;
    for (std::uint64_t k = 0; k < literals; ++k, ++w) {
      std::uint64_t literal = index_be64(d, first + w * 8);
      for (int b = 0; b < 64; ++b, ++bit)
        if (literal >> b & 1) {
          if (bit >= limit) return false;
          bits.push_back(static_cast<size_t>(bit));
        }
    }
    // Only set bits count; past the limit with no set bit is harmless,
    // but the count of bits is kept from growing without end.
    if (bit > (std::uint64_t{1} << 40)) return false;
  }
  return true;
}

// Reads one index file; false where git would refuse it or read it
// otherwise, or a bound is passed.
bool parse_index_file(std::string_view d, size_t hash, IndexFile& out) {
  if (d.size() < 12 + hash || d.substr(0, 4) != "DIRC") return false;
  out.version = be32(d, 4);
  const std::uint32_t count = be32(d, 8);
  if (out.version < 2 || out.version > 4) return false;
  const size_t end = d.size() - hash;
  out.checksum = std::string(d.substr(end));
  // Every entry takes at least its fixed part and a NUL.
  if (count > (end - 12) / (40 + hash + 3)) return false;
  out.entries.reserve(count);
  std::vector<size_t> starts;  // where each entry begins
  starts.reserve(count);
  size_t names = 0;
  size_t pos = 12;
  for (std::uint32_t n = 0; n < count; ++n) {
    starts.push_back(pos);
    size_t name = pos + 40 + hash + 2;
    if (name > end) return false;
    GitIndexEntry e;
    e.mode = be32(d, pos + 24);
    e.oid = std::string(d.substr(pos + 40, hash));
    const std::uint16_t flags = be16(d, name - 2);
    e.stage = (flags >> 12) & 3;
    if (flags & 0x4000) {
      if (out.version < 3 || name + 2 > end) return false;
      const std::uint16_t more = be16(d, name);
      // git refuses other extended flags than intent-to-add and skip-worktree.
      if (more & ~0x6000) return false;
      e.skip_worktree = more & 0x4000;
      name += 2;
    }
    size_t length = flags & 0xFFF;
    size_t copy = 0;  // bytes taken from the previous name (version 4)
    if (out.version == 4) {
      std::optional<std::uint64_t> strip = index_varint(d, name, end);
      if (!strip) return false;
      // git takes nothing from before the first entry, whatever the varint says.
      if (n > 0) {
        const std::string& previous = out.entries.back().path;
        if (*strip > previous.size()) return false;
        copy = previous.size() - static_cast<size_t>(*strip);
      }
    }
    // A length of 0xFFF or more is stored as 0xFFF and the name read up to its NUL.
    size_t stored;
    if (length == 0xFFF) {
      size_t nul = d.find('\0', name);
      if (nul == std::string_view::npos || nul >= end) return false;
      stored = nul - name;
      length = stored + copy;
    } else {
      if (length < copy) return false;
      stored = length - copy;
      // git takes the length from the flags: the name must end there.
      if (name + stored >= end || d[name + stored] != '\0' ||
          d.substr(name, stored).find('\0') != std::string_view::npos)
        return false;
    }
    if (length > kMaxIndexName || (names += length) > kMaxIndexNameBytes) return false;
    if (copy > 0) e.path = out.entries.back().path.substr(0, copy);
    e.path.append(d.substr(name, stored));
    if (out.version == 4) {
      pos = name + stored + 1;
    } else {
      // Padded with NULs to a multiple of eight bytes.
      pos += (name - pos + stored + 8) & ~size_t{7};
      if (pos > end) return false;
    }
    out.entries.push_back(std::move(e));
  }
  std::optional<std::string_view> ieot;
  while (pos < end) {
    if (end - pos < 8) return false;
    std::string_view sig = d.substr(pos, 4);
    const std::uint32_t size = be32(d, pos + 4);
    pos += 8;
    if (size > end - pos) return false;
    std::string_view data = d.substr(pos, size);
    pos += size;
    if (sig == "link") {
      if (out.link) return false;
      out.link = std::string(data);
    } else if (sig == "sdir") {
      out.sdir = true;
    } else if (sig == "IEOT") {
      ieot = data;
    } else if (sig[0] < 'A' || sig[0] > 'Z') {
      return false;  // git refuses an extension it must understand and does not
    }
  }
  // Folders stand for files only in a sparse index.
  for (const GitIndexEntry& e : out.entries)
    if ((e.mode & 0170000) == 0040000 && !out.sdir) return false;
  // git may read the entries in blocks from the offsets this table gives,
  // each block (of version 4) starting from an empty previous name: read
  // here only when that gives the same entries.
  if (ieot) {
    if (ieot->size() < 4 || (ieot->size() - 4) % 8 != 0 || be32(*ieot, 0) != 1) return false;
    size_t next = 0;
    for (size_t at = 4; at < ieot->size(); at += 8) {
      const std::uint32_t offset = be32(*ieot, at), nr = be32(*ieot, at + 4);
      if (next >= count || starts[next] != offset) return false;
      if (out.version == 4 && next > 0) {
        size_t name = offset + 40 + hash + 2 + (be16(d, offset + 40 + hash) & 0x4000 ? 2 : 0);
        std::optional<std::uint64_t> strip = index_varint(d, name, end);
        if (!strip || *strip != out.entries[next - 1].path.size()) return false;
      }
      if (nr > count - next) return false;
      next += nr;
    }
    if (next != count) return false;
  }
  return true;
}

bool is_lower_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string to_hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    out += digits[static_cast<unsigned char>(c) >> 4];
    out += digits[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

// Merges a split index's own entries into its shared index's as git does:
// the replace bitmap's set bits, in order, take the first entries (whose
// names are empty) in place of shared entries; the delete bitmap's drop
// shared entries; the entries after those are added by path and stage.
bool merge_split(const std::string& link, size_t hash, IndexFile& own, IndexFile& base,
                 std::vector<GitIndexEntry>& out) {
  if (link.size() < hash + 16) return false;  // no bitmaps: not worked out here
  size_t pos = hash;
  std::vector<size_t> deleted, replaced;
  const size_t shared = base.entries.size();
  if (!ewah_bits(link, pos, shared, deleted) || !ewah_bits(link, pos, shared, replaced) || pos != link.size())
    return false;
  // git reads the shared entries as sorted: check they are.
  for (size_t i = 1; i < shared; ++i)
    if (!entry_before(base.entries[i - 1], base.entries[i])) return false;
  std::vector<char> gone(shared, 0), swapped(shared, 0);
  if (replaced.size() > own.entries.size()) return false;
  for (size_t i = 0; i < replaced.size(); ++i) {
    GitIndexEntry& dst = base.entries[replaced[i]];
    GitIndexEntry& src = own.entries[i];
    if (!src.path.empty() || swapped[replaced[i]]) return false;
    swapped[replaced[i]] = 1;
    src.path = std::move(dst.path);
    dst = std::move(src);
  }
  for (size_t p : deleted) {
    // Replaced and deleted at once: git versions differ on it.
    if (swapped[p] || gone[p]) return false;
    gone[p] = 1;
  }
  for (size_t i = replaced.size(); i < own.entries.size(); ++i)
    if (own.entries[i].path.empty()) return false;
  // The shared entries left, then the added ones, by path and stage; an
  // added entry takes the place of one of the same path and stage (a later
  // one of an earlier one), as in git.
  struct Placed {
    GitIndexEntry entry;
    bool added;
  };
  std::vector<Placed> all;
  all.reserve(shared + own.entries.size() - replaced.size());
  for (size_t i = 0; i < shared; ++i)
    if (!gone[i]) all.push_back({std::move(base.entries[i]), false});
  for (size_t i = replaced.size(); i < own.entries.size(); ++i) all.push_back({std::move(own.entries[i]), true});
  std::stable_sort(all.begin(), all.end(), [](const Placed& a, const Placed& b) { return entry_before(a.entry, b.entry); });
  out.clear();
  out.reserve(all.size());
  for (size_t i = 0; i < all.size();) {
    // One path: the entry that stays at each of its stages.
    const std::string path = all[i].entry.path;
    size_t j = i, stages = 0;
    bool from_shared = false, from_added = false;
    while (j < all.size() && all[j].entry.path == path) {
      size_t k = j;
      while (k + 1 < all.size() && all[k + 1].entry.path == all[j].entry.path &&
             all[k + 1].entry.stage == all[j].entry.stage)
        ++k;
      (all[k].added ? from_added : from_shared) = true;
      out.push_back(std::move(all[k].entry));
      ++stages;
      j = k + 1;
    }
    // The same path at other stages from both parts: git would drop some
    // stages here.
    if (stages > 1 && from_shared && from_added) return false;
    i = j;
  }
  return true;
}

}  // namespace

bool GitIndexListing::has_gitlink() const {
  for (const GitIndexEntry& e : entries)
    if ((e.mode & 0170000) == 0160000) return true;
  return false;
}

GitIndexListing parse_git_index(std::string_view data, size_t hash_size,
                                const std::function<std::optional<std::string>(const std::string& name)>& shared) {
  GitIndexListing listing;
  IndexFile own;
  if (!parse_index_file(data, hash_size, own)) return listing;
  listing.version = own.version;
  listing.sparse = own.sdir;
  if (own.link && own.link->size() < hash_size) return listing;
  if (!own.link || own.link->find_first_not_of('\0') >= hash_size) {
    // No split index, or one that needs no shared part.
    if (own.link && own.link->size() != hash_size) {
      // Bitmaps without a shared index to apply them to.
      std::vector<size_t> none;
      size_t pos = hash_size;
      if (!ewah_bits(*own.link, pos, 0, none) || !ewah_bits(*own.link, pos, 0, none) || pos != own.link->size())
        return listing;
    }
    for (const GitIndexEntry& e : own.entries)
      if (e.path.empty()) return listing;
    listing.entries = std::move(own.entries);
    listing.understood = true;
    return listing;
  }
  // A sparse split index is not worked out here.
  if (own.sdir) return listing;
  const std::string oid = own.link->substr(0, hash_size);
  listing.shared_name = "sharedindex." + to_hex(oid);
  const std::string hex = listing.shared_name.substr(12);
  if ((hex.size() != 40 && hex.size() != 64) || !is_lower_hex(hex)) return listing;
  std::optional<std::string> base_data = shared(listing.shared_name);
  if (!base_data) return listing;
  IndexFile base;
  // The shared index git reads ends in the very hash the link names, and
  // is itself neither split nor sparse.
  if (!parse_index_file(*base_data, hash_size, base) || base.checksum != oid || base.link || base.sdir) return listing;
  if (!merge_split(*own.link, hash_size, own, base, listing.entries)) return listing;
  listing.split = true;
  listing.understood = true;
  return listing;
}

GitIndexListing read_git_index(const fs::path& git_dir, size_t hash_size, std::uint64_t max_bytes) {
  std::string data;
  try {
    data = read_regular_file(git_dir / "index", max_bytes);
  } catch (const Error&) {
    struct stat st {};
    GitIndexListing none;
    none.understood = ::lstat((git_dir / "index").c_str(), &st) != 0 && errno == ENOENT;
    return none;
  }
  return parse_git_index(data, hash_size, [&](const std::string& name) -> std::optional<std::string> {
    try {
      return read_regular_file(git_dir / name, max_bytes);
    } catch (const Error&) {
      return std::nullopt;
    }
  });
}

namespace {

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
