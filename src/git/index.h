// What a git repository's index lists, read without running git.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/git_layout.h"

namespace kiv {

// Whether the index of the git repository whose work tree holds `folder`
// may list a file named `leaf` (anywhere in it). False only when it surely
// does not: `folder` is in no repository, the repository has no index, or
// the index was read whole and names no such file. Whenever that cannot be
// told (git folders or the index unreadable, not regular files or too large,
// an index form not read here) the answer is true. Never waits on a FIFO or
// device and never fails.
bool git_index_may_list(const std::filesystem::path& folder, std::string_view leaf);

// Where a copy of the repository's index that git has refreshed is kept
// (see seed_index): the user's index it stands for, by its content.
struct RefreshedIndexSlot {
  std::filesystem::path file;
  std::string stands_for;
};

// Starts the temporary index `index` as a copy of the index of the work
// tree laid out as `layout` (in its git folder: a linked worktree's and a
// submodule's own), with its modification time kept so that git judges
// recently changed entries as it would in the original: git then re-reads
// only the files whose stat data changed instead of hashing the whole
// tree. The original is only read. When there is no index there (a fresh
// repository), or the copy would let git skip files it must look at,
// nothing is made. Answers whether the copy was made; then `temp_named`
// holds the tracked files whose names look like kiv's temporaries.
//
// An index written in the same second as files it lists (a fresh clone, a
// checkout) leaves git unable to trust their stat data: it hashes them
// whole, on every snapshot, until the user's own git writes the index
// again, which kiv never does. Where that is so and `refresh` is given:
// when a copy git refreshed for this very index is kept, the temporary
// index starts from that copy instead (its entries git has read whole and
// its time git's own, so that git trusts them by its own rules); else
// `refresh` receives the slot where the caller may keep one
// (keep_refreshed_index) once git has refreshed the temporary index.
bool seed_index(const GitLayout& layout, const std::filesystem::path& index, std::vector<std::string>& temp_named,
                std::optional<RefreshedIndexSlot>* refresh = nullptr);

// Keeps the temporary index `index`, which git has just refreshed and
// written (update-index --refresh) and no other step has changed, in
// `slot`, for later snapshots of the same index: in kiv's folder, readable
// by the user alone, a bounded number of them. Never fails: a copy that
// cannot be kept is not.
void keep_refreshed_index(const std::filesystem::path& index, const RefreshedIndexSlot& slot);

// One entry of an index, as `git ls-files -s --sparse` lists it.
struct GitIndexEntry {
  std::string path;
  std::uint32_t mode = 0;  // 0160000 (by its type bits) for a gitlink
  std::string oid;         // the object name's raw bytes
  int stage = 0;
  bool skip_worktree = false;
};

// What an index lists, a split index's shared part merged in as git merges
// it.
struct GitIndexListing {
  // False for an index this reader does not read whole or cannot read as
  // git would: then nothing is known of its entries.
  bool understood = false;
  std::uint32_t version = 0;
  bool split = false;   // some entries came from the shared index ("sharedindex.<hex>")
  bool sparse = false;  // folders outside the sparse checkout stand for the files beneath them (mode 040000)
  std::vector<GitIndexEntry> entries;  // in the order git keeps them: by path, then stage
  // The shared index read, for a split index (its name checked as 40 or 64
  // hexadecimal digits).
  std::string shared_name;
  bool has_gitlink() const;
};

// Reads the bytes of an index whose object names are `hash_size` bytes (20
// for SHA-1, 32 for SHA-256). `shared` gives the bytes of the shared index
// a split index names ("sharedindex.<hex>", the name already checked), or
// none when it cannot be read. Bounded by the bytes given: at most one
// entry per 62 bytes, names of at most 64 KiB, and at most 256 MiB of
// names in all. Versions 2, 3 and 4, the "link" (split index) and "sdir"
// (sparse index) extensions and git's optional ones; anything else, and
// whatever git itself would refuse or read otherwise, answers not
// understood.
GitIndexListing parse_git_index(std::string_view data, size_t hash_size,
                                const std::function<std::optional<std::string>(const std::string& name)>& shared);

// Reads "<git_dir>/index" and, for a split index, the shared index beside
// it, each a regular file of at most `max_bytes` (never waiting on a FIFO
// or a device). No index at all is an understood empty listing.
GitIndexListing read_git_index(const std::filesystem::path& git_dir, size_t hash_size,
                               std::uint64_t max_bytes = std::uint64_t{256} << 20);

// The paths of the gitlinks (submodules, mode 160000) that the index file
// `index` of the work tree laid out as `layout` lists, in its order. False
// when the index cannot be read whole here (a form this reader does not
// take, another object format): then git must be asked.
bool index_gitlinks(const GitLayout& layout, const std::filesystem::path& index, std::vector<std::string>& gitlinks);

}  // namespace kiv
