// Adding and removing MCP server entries of the global configuration file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "base/error.h"
#include "config/config.h"
#include "config/mcp_entries.h"
#include "mcp_test_support.h"

namespace kiv::test {
namespace {

// A hand-written file: comments everywhere, odd spacing, a server before and
// tables after the [mcp.servers] part.
const char* kCommented = R"toml(# kiv configuration
api_base = "https://example.invalid/v1"   # our gateway
model="m-1"

[permissions]
# keep these
allow = [
  "Read(src/**)",  # sources
  "Bash(git status:*)",
]

[mcp]

[mcp.servers]
# servers start here

[mcp.servers.git]
command = "git-mcp"   # the git server
args = ['--repo', "."]

# voice below
[voice]
endpoint = "http://127.0.0.1:8080"
# the end)toml";

// Writes `before` into a fresh config.toml in a temporary directory, runs add_mcp_server_at on it
// and returns the whole resulting text, so a case compares entire files; each call starts from an
// empty directory that goes away on return.
std::string add_text(const std::string& before, const std::string& name, const std::string& command,
                     const std::vector<std::string>& args, const EnvPairs& env) {
  TempDir dir;
  write_file(dir / "config.toml", before);
  add_mcp_server_at(dir / "config.toml", name, command, args, env);
  return read_file(dir / "config.toml");
}

// Under the temporary home neither the folder nor the file exists yet, so adding must create both,
// write the [mcp] and [mcp.servers] headers ahead of the entry, and keep the env pairs in the
// order given (TOKEN before B).
TEST(McpConfigEdit, AddToMissingFileCreatesFolderHeadersAndPrivateFile) {
  TempHome home;
  add_mcp_server("fs", "npx", {"-y", "@scope/server-fs", "/tmp"}, {{"TOKEN", "t"}, {"B", "2"}});
  fs::path path = home.kiv_dir() / "config.toml";
  EXPECT_EQ(read_file(path),
            "[mcp]\n\n[mcp.servers]\n\n[mcp.servers.fs]\ncommand = \"npx\"\n"
            "args = [\"-y\", \"@scope/server-fs\", \"/tmp\"]\n\n[mcp.servers.fs.env]\nTOKEN = \"t\"\nB = \"2\"\n");
  // The file is 0600 and its folder 0700, so env values such as tokens are readable by the owner
  // only.
  EXPECT_EQ(file_mode(path), 0600u);
  EXPECT_EQ(file_mode(home.kiv_dir()), 0700u);

  Config config = load_config();
  ASSERT_EQ(config.mcp_servers.count("fs"), 1u);
  // The loaded env compares as B then TOKEN, so loading orders env by key, not by the order in the
  // file.
  EXPECT_EQ(config.mcp_servers["fs"],
            (McpServerConfig{"npx", {"-y", "@scope/server-fs", "/tmp"}, {{"B", "2"}, {"TOKEN", "t"}}}));

  EXPECT_TRUE(remove_mcp_server("fs"));
  // Removing the only entry keeps the two headers that adding created; the file does not go back
  // to being absent.
  EXPECT_EQ(read_file(path), "[mcp]\n\n[mcp.servers]\n");
}

// The hand-written text gains exactly one block and then loses it again byte for byte, which shows
// the edit touches no comment, spacing or table outside the entry.
TEST(McpConfigEdit, AddAndRemoveKeepEveryOtherByte) {
  TempDir dir;
  fs::path path = dir / "config.toml";
  write_file(path, kCommented);
  ::chmod(path.c_str(), 0644);

  add_mcp_server_at(path, "web", "node", {}, {});
  std::string added = read_file(path);
  std::string expected = kCommented;
  // The new entry goes right after the last line of the existing git server. That is the end of
  // the [mcp.servers] tables, before the comment that leads into [voice]; in kCommented it is the
  // position just past the args line of git.
  size_t at = expected.find("args = ['--repo', \".\"]\n") + std::string("args = ['--repo', \".\"]\n").size();
  expected.insert(at, "\n[mcp.servers.web]\ncommand = \"node\"\n");
  EXPECT_EQ(added, expected);
  // The file was set to 0644 above, yet it comes out 0600 after an add.
  EXPECT_EQ(file_mode(path), 0600u);

  EXPECT_TRUE(remove_mcp_server_at(path, "web"));
  EXPECT_EQ(read_file(path), kCommented);
}

// The old "fs" is split into its main table and a later env table, with "other" between them.
// Replacing it drops both parts and the comment inside, writes the new entry where the first part
// stood, and leaves "other" and [voice] as they were.
TEST(McpConfigEdit, ReplacingAnEntryDropsAllItsOldPartsInPlace) {
  std::string before = std::string(R"toml(model = "m"

[mcp.servers.fs]
# old comment inside the entry
command = "old"
args = ["a"]

[mcp.servers.other]
command = "o"

[mcp.servers.fs.env]
OLD = "1"

[voice]
endpoint = "e"
)toml");
  std::string after = add_text(before, "fs", "new", {}, {});
  EXPECT_EQ(after, R"toml(model = "m"

[mcp.servers.fs]
command = "new"

[mcp.servers.other]
command = "o"

[voice]
endpoint = "e"
)toml");
}

TEST(McpConfigEdit, NoCommentOfTheOldEntrySurvives) {
  // Each text holds the entry "fs" with comments written under it; removing
  // it gives `removed`, replacing it (command "new") gives `replaced`. A
  // comment block that a blank line sets off and that leads into the next
  // table, or closes the file, is not the entry's; nor are comments standing
  // directly above the next table.
  struct Case {
    std::string before, removed, replaced;
  };
  // In the first case "# old: ..." ends the entry before a blank line, so it goes with fs and only
  // "\n[voice]\n" stays. In the fifth case fs exists only as dotted keys under [mcp.servers], so
  // its keys and the comments among them are removed, and the replacement is appended after b as
  // its own [mcp.servers.fs] table.
  const std::vector<Case> cases = {
      {"[mcp.servers.fs]\ncommand = \"old\"\n# old: args = [\"-v\"]\n\n[voice]\n",
       "\n[voice]\n", "[mcp.servers.fs]\ncommand = \"new\"\n\n[voice]\n"},
      {"[mcp.servers.fs]\ncommand = \"old\"\n# the voice table\n[voice]\n",
       "# the voice table\n[voice]\n", "[mcp.servers.fs]\ncommand = \"new\"\n# the voice table\n[voice]\n"},
      {"[mcp.servers.fs]\ncommand = \"old\"\n# the next server\n# its second line\n[mcp.servers.b]\ncommand = \"b\"\n",
       "# the next server\n# its second line\n[mcp.servers.b]\ncommand = \"b\"\n",
       "[mcp.servers.fs]\ncommand = \"new\"\n# the next server\n# its second line\n[mcp.servers.b]\ncommand = \"b\"\n"},
      {"[mcp.servers.fs]\ncommand = \"old\"\n# between\n\n# still fs\n[mcp.servers.fs.env]\nK = \"v\"\n# after env\n",
       "", "[mcp.servers.fs]\ncommand = \"new\"\n"},
      {"[mcp.servers]\nfs.command = \"old\"\n# between dotted keys\nfs.args = [\"a\"] # why\n# after\nb.command = \"b\"\n",
       "[mcp.servers]\nb.command = \"b\"\n",
       "[mcp.servers]\nb.command = \"b\"\n\n[mcp.servers.fs]\ncommand = \"new\"\n"},
      {"[mcp.servers.fs]\ncommand = \"old\"\n# fs note\n\n# the voice table\n[voice]\n\n# file trailer\n",
       "\n# the voice table\n[voice]\n\n# file trailer\n",
       "[mcp.servers.fs]\ncommand = \"new\"\n\n# the voice table\n[voice]\n\n# file trailer\n"},
      {"[mcp.servers.fs]\ncommand = \"old\"\n# fs note\n\n# file trailer\n", "\n# file trailer\n",
       "[mcp.servers.fs]\ncommand = \"new\"\n\n# file trailer\n"},
  };
  // Each case checks removal on a written file and replacement through add_text, both from the
  // same `before`; streaming c.before names the failing case.
  for (const Case& c : cases) {
    TempDir dir;
    fs::path path = dir / "config.toml";
    write_file(path, c.before);
    EXPECT_TRUE(remove_mcp_server_at(path, "fs"));
    EXPECT_EQ(read_file(path), c.removed) << c.before;
    EXPECT_EQ(add_text(c.before, "fs", "new", {}, {}), c.replaced) << c.before;
  }
}

// Entries written as an inline table or as dotted keys are removed from where they stand, and
// their replacements are appended as ordinary tables in the order added (dotted first, then
// inline); "keep" and the tail comment stay in place.
TEST(McpConfigEdit, OtherFormsOfAnEntryAreReplacedAndRemoved) {
  std::string before = R"toml([mcp.servers]
inline = { command = "i", args = ["x"] }
dotted.command = "d"
dotted.args = ["y"]
keep = { command = "k" }
# tail comment
)toml";
  TempDir dir;
  fs::path path = dir / "config.toml";
  write_file(path, before);
  add_mcp_server_at(path, "dotted", "D2", {"z"}, {});
  add_mcp_server_at(path, "inline", "I2", {}, {{"K", "v"}});
  EXPECT_EQ(read_file(path), R"toml([mcp.servers]
keep = { command = "k" }
# tail comment

[mcp.servers.dotted]
command = "D2"
args = ["z"]

[mcp.servers.inline]
command = "I2"

[mcp.servers.inline.env]
K = "v"
)toml");
  // Removing the inline "keep" entry must leave a file that still parses, with both rewritten
  // entries and the env of "inline" intact.
  EXPECT_TRUE(remove_mcp_server_at(path, "keep"));
  std::optional<FileConfig> parsed = parse_file_config(read_file(path));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->mcp.servers.size(), 2u);
  EXPECT_EQ(parsed->mcp.servers["inline"].env.at("K"), "v");
}

// Names holding a space, non-ASCII letters, a dot or a quote must be written as quoted keys.
// Values holding backslashes, quotes, newlines, tabs or control bytes must be escaped, so that
// parsing gives back the same strings.
TEST(McpConfigEdit, NamesAndValuesThatNeedQuoting) {
  TempDir dir;
  fs::path path = dir / "config.toml";
  write_file(path, "[mcp.servers.a]\ncommand = \"a\"\n");
  const std::vector<std::string> names = {"my server", "中文名", "dot.name", "quote\"d", ""};
  // `i + 1 < names.size()` stops before the last name, so with five names only indices 0 to 3 are
  // added.
  for (size_t i = 0; i + 1 < names.size(); ++i)
    add_mcp_server_at(path, names[i], "C:\\bin\\\"x\"", {"line\nbreak", "tab\there", "\x01"},
                      {{"WEIRD KEY", "v\\"}, {"A", "1"}, {"A", "2"}});
  std::string text = read_file(path);
  EXPECT_NE(text.find("[mcp.servers.\"my server\"]\n"), std::string::npos) << text;
  // The env list gives A twice; only the later value "2" is written and read back, while "WEIRD
  // KEY" is quoted and its trailing backslash is doubled.
  EXPECT_NE(text.find("[mcp.servers.\"中文名\".env]\n\"WEIRD KEY\" = \"v\\\\\"\nA = \"2\"\n"),
            std::string::npos)
      << text;
  std::optional<FileConfig> parsed = parse_file_config(text);
  ASSERT_TRUE(parsed);
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    const McpServerConfig& s = parsed->mcp.servers.at(names[i]);
    EXPECT_EQ(s, (McpServerConfig{"C:\\bin\\\"x\"", {"line\nbreak", "tab\there", "\x01"},
                                  {{"WEIRD KEY", "v\\"}, {"A", "2"}}}));
  }
  for (size_t i = 0; i + 1 < names.size(); ++i) EXPECT_TRUE(remove_mcp_server_at(path, names[i]));
  // After the four added servers are removed, only the original entry "a" is left, byte for byte.
  EXPECT_EQ(read_file(path), "[mcp.servers.a]\ncommand = \"a\"\n");
  // A name made only of whitespace is refused with an error instead of being written.
  EXPECT_EQ(error_text([&] { add_mcp_server_at(path, " \t", "c", {}, {}); }), "服务器名不能为空");
}

// Each text is either not valid TOML, not UTF-8, or has mcp or mcp.servers as something other than
// a plain table (a value, an inline table or an array of tables). Adding fails with its own
// message, removing returns false or fails, and in every case the bytes and the 0644 mode stay as
// they were.
TEST(McpConfigEdit, FilesThatCannotBeEditedStayUntouched) {
  struct Case {
    std::string text;
    std::string add_error;  // full text, or its beginning when ending in "…"
    std::string remove;     // "false" or the beginning of the error
  };
  const std::vector<Case> cases = {
      {"mcp = 1\n", "[mcp] 已存在且不是表", "false"},
      {"mcp = { servers = { fs = { command = \"x\" } } }\n", "[mcp] 已存在且不是表", "false"},
      {"[[mcp]]\nx = 1\n", "[mcp] 已存在且不是表", "false"},
      {"[mcp]\nservers = { fs = { command = \"x\" } }\n", "[mcp.servers] 已存在且不是表", "false"},
      {"[mcp]\nservers = \"none\"\n", "[mcp.servers] 已存在且不是表", "false"},
      {"[mcp.servers\ncommand = \"x\"\n", "config.toml 解析失败,请先修正格式再重试:…",
       "config.toml 解析失败:"},
      {"model = \"\xff\xfe\"\n", "config.toml 不是有效的 UTF-8 文本,文件未改动", "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir dir;
    fs::path path = dir / "config.toml";
    write_file(path, c.text);
    ::chmod(path.c_str(), 0644);
    std::string err = error_text([&] { add_mcp_server_at(path, "fs", "y", {}, {}); });
    // An expected message that ends in the three-byte UTF-8 ellipsis is only a prefix: the error
    // must start with the part before it and carry more text after it.
    if (c.add_error.size() > 3 && c.add_error.substr(c.add_error.size() - 3) == "…") {
      std::string head = c.add_error.substr(0, c.add_error.size() - 3);
      EXPECT_EQ(err.rfind(head, 0), 0u) << err;
      EXPECT_GT(err.size(), head.size());
    } else {
      EXPECT_EQ(err, c.add_error);
    }
    std::string removed;
    try {
      removed = remove_mcp_server_at(path, "fs") ? "true" : "false";
    } catch (const Error& e) {
      removed = e.full_text();
    }
    // rfind(x, 0) == 0 tests that `removed` begins with c.remove, so "false" must match while an
    // error is matched by its start only.
    EXPECT_EQ(removed.rfind(c.remove, 0), 0u) << removed;
    EXPECT_EQ(read_file(path), c.text);
    EXPECT_EQ(file_mode(path), 0644u);
  }
}

// With no file at all, removal returns false and creates nothing. With a file that has other
// entries, neither the key fs inside git's env table nor "Git", which differs only in case, counts
// as a match, and bytes and mode stay untouched.
TEST(McpConfigEdit, RemovingNothingWritesNothing) {
  TempDir dir;
  fs::path path = dir / "config.toml";
  EXPECT_FALSE(remove_mcp_server_at(path, "fs"));
  EXPECT_FALSE(fs::exists(path));

  write_file(path, "[mcp.servers.git]\ncommand = \"g\"\n[mcp.servers.git.env]\nfs = \"x\"\n");
  ::chmod(path.c_str(), 0644);
  EXPECT_FALSE(remove_mcp_server_at(path, "fs"));
  EXPECT_FALSE(remove_mcp_server_at(path, "Git"));
  EXPECT_EQ(file_mode(path), 0644u);
  EXPECT_EQ(read_file(path), "[mcp.servers.git]\ncommand = \"g\"\n[mcp.servers.git.env]\nfs = \"x\"\n");
}

// Writing through a symlink updates the file it points to, keeps the link a link, and sets the
// target to 0600. The single entry counted in the target's folder shows that no temporary file
// stayed beside it.
TEST(McpConfigEdit, SymlinkedConfigStaysALink) {
  TempDir dir;
  fs::path real = dir / "dotfiles" / "kiv.toml";
  fs::create_directories(real.parent_path());
  write_file(real, "model = \"m\"\n");
  fs::path link = dir / "config.toml";
  fs::create_symlink(real, link);
  add_mcp_server_at(link, "fs", "x", {}, {});
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(real), "model = \"m\"\n\n[mcp]\n\n[mcp.servers]\n\n[mcp.servers.fs]\ncommand = \"x\"\n");
  EXPECT_EQ(file_mode(real), 0600u);
  // No temporary file is left beside it.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(real.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

// Where the entry lands: a final line that lacked its newline gets one first, then comes the blank
// line and the headers. The entry goes after existing mcp content and before the next unrelated
// table, and a leading byte order mark is kept.
TEST(McpConfigEdit, AppendsWhereTheMcpTablesAreAndKeepsAFileWithoutFinalNewline) {
  struct Case {
    std::string before, after;
  };
  // In the fourth case "# c" stands directly above [voice], so the new entry goes before it. In
  // the sixth case the multi-line string holding "[x]" and "# y" is read as neither a header nor a
  // comment, so the entry is appended at the end of the file.
  const std::vector<Case> cases = {
      {"model = \"m\"", "model = \"m\"\n\n[mcp]\n\n[mcp.servers]\n\n[mcp.servers.n]\ncommand = \"c\"\n"},
      {"[mcp]\ntimeout = 3\n\n[voice]\nendpoint = \"e\"\n",
       "[mcp]\ntimeout = 3\n\n[mcp.servers]\n\n[mcp.servers.n]\ncommand = \"c\"\n\n[voice]\nendpoint = \"e\"\n"},
      {"mcp.servers.a.command = \"a\"\n\n[voice]\nendpoint = \"e\"\n",
       "mcp.servers.a.command = \"a\"\n\n[mcp.servers.n]\ncommand = \"c\"\n\n[voice]\nendpoint = \"e\"\n"},
      {"[mcp]\nservers.a.command = \"a\"\n# c\n[voice]\n",
       "[mcp]\nservers.a.command = \"a\"\n\n[mcp.servers.n]\ncommand = \"c\"\n# c\n[voice]\n"},
      {"[mcp.servers]\na.command = \"a\"\n# of a\n\n# of voice\n[voice]\n",
       "[mcp.servers]\na.command = \"a\"\n# of a\n\n[mcp.servers.n]\ncommand = \"c\"\n\n# of voice\n[voice]\n"},
      {"[mcp.servers.a]\ncommand = \"a\"\n[voice]\n[mcp.servers.a.env]\nK = \"\"\"multi\nline [x] # y\n\"\"\"\n",
       "[mcp.servers.a]\ncommand = \"a\"\n[voice]\n[mcp.servers.a.env]\nK = \"\"\"multi\nline [x] # y\n\"\"\"\n"
       "\n[mcp.servers.n]\ncommand = \"c\"\n"},
      {"# only a comment\n", "# only a comment\n\n[mcp]\n\n[mcp.servers]\n\n[mcp.servers.n]\ncommand = \"c\"\n"},
      {"\xEF\xBB\xBF[mcp.servers.n]\ncommand = \"old\"\n", "\xEF\xBB\xBF[mcp.servers.n]\ncommand = \"c\"\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(add_text(c.before, "n", "c", {}, {}), c.after) << c.before;
    // Removing the entry again keeps every line the file had, in order.
    if (c.before.find("mcp.servers.n]") != std::string::npos) continue;
    TempDir dir;
    write_file(dir / "config.toml", c.after);
    EXPECT_TRUE(remove_mcp_server_at(dir / "config.toml", "n"));
    std::string back = read_file(dir / "config.toml");
    // The original lines are searched in order through the text left after removal, each search
    // starting where the last match ended; lines may gain neighbours but none may vanish or change
    // order. The BOM case already had "n" and skips this check.
    std::istringstream lines(c.before);
    size_t pos = 0;
    for (std::string line; std::getline(lines, line);) {
      pos = back.find(line, pos);
      ASSERT_NE(pos, std::string::npos) << line << " missing in\n" << back;
      pos += line.size();
    }
  }
}

}  // namespace
}  // namespace kiv::test
