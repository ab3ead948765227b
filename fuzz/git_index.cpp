// The index read without running git, from a repository's hostile bytes:
// no crash, and what it takes for understood holds together. The first
// byte chooses the object names' size (odd: SHA-256); a split index's
// shared part follows the main index after the line "KIV-SHARED".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "git/index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t hash = (data[0] & 1) ? 32 : 20;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  constexpr std::string_view kMark = "\nKIV-SHARED\n";
  std::optional<std::string> shared;
  if (size_t at = input.find(kMark); at != std::string_view::npos) {
    shared = std::string(input.substr(at + kMark.size()));
    input = input.substr(0, at);
  }
  int asked = 0;
  kiv::GitIndexListing listing = kiv::parse_git_index(input, hash, [&](const std::string& name) {
    ++asked;
    // The name asked for is always "sharedindex." and the hash in hex.
    if (name.size() != 12 + 2 * hash || name.compare(0, 12, "sharedindex.") != 0) std::abort();
    return shared;
  });
  if (asked > 1) std::abort();
  if (!listing.understood) {
    if (!listing.entries.empty()) std::abort();
    return 0;
  }
  if (listing.version < 2 || listing.version > 4) std::abort();
  for (size_t i = 0; i < listing.entries.size(); ++i) {
    const kiv::GitIndexEntry& e = listing.entries[i];
    if (e.path.empty() || e.path.size() > (64 << 10) || e.oid.size() != hash || e.stage < 0 || e.stage > 3)
      std::abort();
    // A merged split index is in git's order, each path and stage once.
    if (listing.split && i > 0) {
      const kiv::GitIndexEntry& p = listing.entries[i - 1];
      if (p.path > e.path || (p.path == e.path && p.stage >= e.stage)) std::abort();
    }
  }
  return 0;
}
