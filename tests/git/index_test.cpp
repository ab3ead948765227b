// The index read without running git: what it lists equals what git lists
// (`git ls-files -s`) for the forms git writes (versions 2 to 4, split,
// sparse, long names, conflicts, SHA-256), and an index cut short or made
// by hand to be read otherwise than git reads it is not understood.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "git/config.h"
#include "git/index.h"
#include "sandbox/sandbox.h"
#include "support/test_support.h"
#include "trust/decision.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    out += digits[static_cast<unsigned char>(c) >> 4];
    out += digits[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

// The listing as `git ls-files -s -z` prints it.
std::vector<std::string> as_git_lists(const GitIndexListing& listing) {
  std::vector<std::string> out;
  for (const GitIndexEntry& e : listing.entries) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "%06o", e.mode);
    out.push_back(std::string(mode) + " " + hex(e.oid) + " " + std::to_string(e.stage) + "\t" + e.path);
  }
  return out;
}

std::vector<std::string> git_lists(const fs::path& repo, bool sparse) {
  test::Run r = test::run({"git", "ls-files", "-s", "-z", sparse ? "--sparse" : "--stage"}, {}, repo);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> out;
  for (size_t pos = 0; pos < r.out.size();) {
    size_t end = r.out.find('\0', pos);
    if (end == std::string::npos) end = r.out.size();
    out.push_back(r.out.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// Files, a commit, and a gitlink of an embedded repository.
const std::string kBase =
    "git init -q -b main . && mkdir -p a/b c && echo 1 > a/b/f && echo 2 > c/g && echo 3 > top && "
    "git add -A && git -c user.name=t -c user.email=t@t commit -qm one && "
    "git update-index --add --cacheinfo 160000,1111111111111111111111111111111111111111,sub && ";

TEST(GitIndex, ListsWhatGitLists) {
  struct Case {
    std::string name;
    std::string make;  // shell lines run in a fresh folder
    bool gitlink = true;
    bool split = false;
    bool sparse = false;
    size_t hash = 20;
  };
  const std::string long_name(5000, 'n');
  const std::vector<Case> cases = {
      {"version 2", kBase + "git update-index --index-version 2"},
      {"version 3 (intent to add)", kBase + "echo 4 > new && git add -N new && git update-index --index-version 3"},
      {"version 4", kBase + "echo 4 > new && git add new && git update-index --index-version 4"},
      {"names longer than the length field, version 2",
       kBase + "git update-index --add --cacheinfo 100644,$(git hash-object -w top),a/" + long_name},
      {"names longer than the length field, version 4",
       kBase + "git update-index --add --cacheinfo 100644,$(git hash-object -w top),a/" + long_name +
           " && git update-index --index-version 4"},
      {"conflict stages",
       "git init -q -b main . && echo 1 > f && git add f && git -c user.name=t -c user.email=t@t commit -qm a && "
       "git checkout -qb o && echo 2 > f && git -c user.name=t -c user.email=t@t commit -qam b && "
       "git checkout -q main && echo 3 > f && git -c user.name=t -c user.email=t@t commit -qam c && "
       "(git -c user.name=t -c user.email=t@t merge -q o >/dev/null 2>&1 || true)",
       false},
      {"split index, the gitlink in the shared part",
       kBase + "git update-index --split-index && echo 5 > top && git add top", true, true},
      {"split index, the gitlink in the split part",
       "git init -q -b main . && mkdir -p a/b c && echo 1 > a/b/f && echo 2 > c/g && echo 3 > top && "
       "git add -A && git update-index --split-index && "
       "git update-index --add --cacheinfo 160000,1111111111111111111111111111111111111111,sub",
       true, true},
      {"split index with replaced, deleted and added entries, version 4",
       kBase + "git update-index --index-version 4 && git update-index --split-index && echo 5 > top && "
               "echo 6 > a/b/f && git add top a/b/f && git rm -q --cached c/g && echo 7 > d && git add d",
       true, true},
      {"split index without a gitlink left",
       kBase + "git update-index --split-index && git rm -q --cached sub", false, true},
      {"core.splitIndex",
       kBase + "git config core.splitIndex true && echo 5 > top && git add top && git status -s >/dev/null", true,
       true},
      {"sparse index",
       kBase + "git -c user.name=t -c user.email=t@t commit -qm two && git sparse-checkout init --cone && "
               "git config index.sparse true && git sparse-checkout set a",
       true, false, true},
      {"SHA-256",
       "git init -q --object-format=sha256 -b main . && echo 1 > f && git add f && "
       "git update-index --add --cacheinfo "
       "160000,1111111111111111111111111111111111111111111111111111111111111111,sub",
       true, false, false, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::NoMachineGitConfig machine;
    test::TempDir dir;
    const fs::path repo = fs::canonical(dir.path());
    test::sh(c.make, repo);
    GitIndexListing listing = read_git_index(repo / ".git", c.hash);
    EXPECT_TRUE(listing.understood);
    EXPECT_EQ(as_git_lists(listing), git_lists(repo, c.sparse));
    EXPECT_EQ(listing.has_gitlink(), c.gitlink);
    EXPECT_EQ(listing.split, c.split);
    EXPECT_EQ(listing.sparse, c.sparse);
    // The note the policy works from: a gitlink, also in a split index's
    // shared part, is seen.
    GitConfigCache cache;
    GitConfigFacts facts = git_config_facts(repo.string(), cache);
    bool noted = false, not_understood = false;
    for (const auto& p : facts.programs) {
      noted = noted || p == "gitlink in the index";
      not_understood = not_understood || p.starts_with("index not understood");
    }
    EXPECT_EQ(noted, c.gitlink) << testing::PrintToString(facts.programs);
    EXPECT_FALSE(not_understood) << testing::PrintToString(facts.programs);
    // Where nothing contains it, git status would look into the nested
    // repository (and run what its configuration names): it asks.
    if (c.gitlink) {
      sandbox::override_in_force(false);
      RuleSet rules;
      rules.project_root = repo.string();
      EXPECT_EQ(decide_permission(rules, ActionKind::bash, "git status").verdict, Verdict::ask);
      sandbox::override_in_force(std::nullopt);
    }
  }
}

// An index written by hand: entries and extensions, then a trailing hash
// of zeros (git's is not checked here).
struct Entry {
  Entry(std::string p, std::uint32_t m = 0100644, std::optional<std::uint16_t> f = std::nullopt,
        std::optional<std::uint16_t> x = std::nullopt)
      : path(std::move(p)), mode(m), flags(f), extended(x) {}
  std::string path;
  std::uint32_t mode;
  std::optional<std::uint16_t> flags;  // the name length field and more, as stored
  std::optional<std::uint16_t> extended;
  unsigned char strip = 0;  // version 4 only
};

void put32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xFF);
}
void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xFF);
}

std::string index_bytes(std::uint32_t version, const std::vector<Entry>& entries, const std::string& extensions = {},
                        std::optional<std::uint32_t> count = std::nullopt) {
  std::string out = "DIRC";
  put32(out, version);
  put32(out, count.value_or(static_cast<std::uint32_t>(entries.size())));
  for (const Entry& e : entries) {
    const size_t start = out.size();
    out.append(24, '\0');
    put32(out, e.mode);
    out.append(12, '\0');
    out.append(20, '\x11');
    std::uint16_t flags = e.flags.value_or(static_cast<std::uint16_t>(std::min<size_t>(e.path.size(), 0xFFF)));
    if (e.extended) flags |= 0x4000;
    put16(out, flags);
    if (e.extended) put16(out, *e.extended);
    // Version 4: the bytes dropped from the previous name (one-byte
    // varints here), then the name itself, unpadded.
    if (version == 4) out += static_cast<char>(e.strip);
    out += e.path;
    out += '\0';
    if (version != 4)
      while ((out.size() - start) % 8) out += '\0';
  }
  out += extensions;
  out.append(20, '\0');
  return out;
}

std::string extension(std::string_view sig, std::string_view data) {
  std::string out(sig);
  put32(out, static_cast<std::uint32_t>(data.size()));
  out += data;
  return out;
}

GitIndexListing parse(std::string_view data, std::optional<std::string> shared = std::nullopt) {
  return parse_git_index(data, 20, [&](const std::string&) { return shared; });
}

// Hand-cut indexes git would refuse, or read otherwise than a plain walk
// would: not understood, and nothing listed.
TEST(GitIndex, HostileIndexesAreNotUnderstood) {
  const std::vector<Entry> plain = {{"a"}, {"sub", 0160000}};
  ASSERT_TRUE(parse(index_bytes(2, plain)).understood);
  ASSERT_TRUE(parse(index_bytes(2, plain, extension("ABCD", "xyz"))).understood);
  {
    std::vector<Entry> v4 = {{"ab"}, {"c"}};
    v4[1].strip = 2;
    ASSERT_TRUE(parse(index_bytes(4, v4)).understood);
    std::string table;
    put32(table, 1);
    put32(table, 12);
    put32(table, 2);
    ASSERT_TRUE(parse(index_bytes(2, plain, extension("IEOT", table))).understood);
  }
  // An empty EWAH bitmap: bit count, no words, the last run word's place.
  std::string empty_ewah;
  put32(empty_ewah, 0);
  put32(empty_ewah, 0);
  put32(empty_ewah, 0);
  // One bit set at position 5 of the shared entries.
  std::string bit5;
  put32(bit5, 6);
  put32(bit5, 2);
  put32(bit5, 1u << 1);  // a run word: no run, one literal word follows
  put32(bit5, 0);
  put32(bit5, 0);  // the literal word: bit 5
  put32(bit5, 1u << 5);
  put32(bit5, 0);
  const std::string shared_oid(20, '\x22');
  const std::string shared_index = [&] {
    std::string s = index_bytes(2, {{"a"}, {"b"}});
    s.replace(s.size() - 20, 20, shared_oid);
    return s;
  }();
  ASSERT_TRUE(parse(index_bytes(2, {{"c"}}, extension("link", shared_oid + empty_ewah + empty_ewah)), shared_index)
                  .understood);

  struct Case {
    std::string name;
    std::string data;
    std::optional<std::string> shared = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"not an index", "DIRX" + index_bytes(2, plain).substr(4)},
      {"version 5", index_bytes(5, plain)},
      {"more entries than the bytes hold", index_bytes(2, plain, {}, 0x7FFFFFFF)},
      {"the name length field shorter than the name", index_bytes(2, {{"abc", 0100644, 2}, {"sub", 0160000}})},
      {"the name length field longer than the name", index_bytes(2, {{"abc", 0100644, 9}, {"sub", 0160000}})},
      {"extended flags in version 2", index_bytes(2, {{"a", 0100644, std::nullopt, 0}, {"sub", 0160000}})},
      {"unknown extended flags", index_bytes(3, {{"a", 0100644, std::nullopt, 0x0001}, {"sub", 0160000}})},
      {"an extension git must understand", index_bytes(2, plain, extension("abcd", ""))},
      {"an extension longer than the file", index_bytes(2, plain, [] {
         std::string tree = "TREE";
         put32(tree, 0x7F000000);
         return tree;
       }())},
      {"bytes left after the extensions", index_bytes(2, plain, "TRE")},
      {"a folder entry outside a sparse index", index_bytes(2, {{"a/", 040000}, {"sub", 0160000}})},
      {"a split index whose shared part is missing",
       index_bytes(2, {{"c"}}, extension("link", shared_oid + empty_ewah + empty_ewah)), std::nullopt},
      {"a shared part whose hash is not the one named",
       index_bytes(2, {{"c"}}, extension("link", std::string(20, '\x33') + empty_ewah + empty_ewah)), shared_index},
      {"a split index without bitmaps", index_bytes(2, {{"c"}}, extension("link", shared_oid)), shared_index},
      {"a deleted bit beyond the shared entries",
       index_bytes(2, {{"c"}}, extension("link", shared_oid + bit5 + empty_ewah)), shared_index},
      {"a replaced bit beyond the shared entries",
       index_bytes(2, {{""}, {"c"}}, extension("link", shared_oid + empty_ewah + bit5)), shared_index},
      {"a bitmap cut short", index_bytes(2, {{"c"}}, extension("link", shared_oid + empty_ewah + bit5.substr(0, 10))),
       shared_index},
      {"bytes after the bitmaps",
       index_bytes(2, {{"c"}}, extension("link", shared_oid + empty_ewah + empty_ewah + "x")), shared_index},
      {"an added entry without a name", index_bytes(2, {{""}}, extension("link", shared_oid + empty_ewah + empty_ewah)),
       shared_index},
      {"version 4 dropping more than the previous name", [] {
         std::vector<Entry> v4 = {{"ab"}, {"c"}};
         v4[1].strip = 3;
         return index_bytes(4, v4);
       }()},
      {"an entry offset table off the entries' starts", [] {
         std::string table;
         put32(table, 1);
         put32(table, 13);  // one byte past the first entry's start
         put32(table, 2);
         return index_bytes(2, {{"a"}, {"sub", 0160000}}, extension("IEOT", table));
       }()},
      {"two link extensions",
       index_bytes(2, {{"c"}}, extension("link", shared_oid + empty_ewah + empty_ewah) +
                                   extension("link", shared_oid + empty_ewah + empty_ewah)),
       shared_index},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GitIndexListing listing = parse(c.data, c.shared);
    EXPECT_FALSE(listing.understood);
    EXPECT_TRUE(listing.entries.empty());
  }
}

// Every cut of real indexes (versions 2 and 4, split) is either not
// understood or lists just what the whole index lists.
TEST(GitIndex, CutIndexesNeverListOtherEntries) {
  for (const std::string& form : {std::string("git update-index --index-version 2"),
                                  std::string("git update-index --index-version 4"),
                                  std::string("git update-index --split-index && echo 5 > top && git add top")}) {
    SCOPED_TRACE(form);
    test::NoMachineGitConfig machine;
    test::TempDir dir;
    const fs::path repo = fs::canonical(dir.path());
    test::sh(kBase + form, repo);
    const std::string whole = test::read_file(repo / ".git/index");
    auto shared = [&](const std::string& name) -> std::optional<std::string> {
      if (!fs::exists(repo / ".git" / name)) return std::nullopt;
      return test::read_file(repo / ".git" / name);
    };
    GitIndexListing full = parse_git_index(whole, 20, shared);
    ASSERT_TRUE(full.understood);
    for (size_t n = 0; n < whole.size(); ++n) {
      GitIndexListing cut = parse_git_index(std::string_view(whole).substr(0, n), 20, shared);
      if (cut.understood) {
        EXPECT_EQ(as_git_lists(cut), as_git_lists(full)) << n;
      }
    }
  }
}

}  // namespace
}  // namespace kiv
