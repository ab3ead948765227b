// Reading the global and the project configuration text.
#include <gtest/gtest.h>

#include "config/config.h"

namespace kiv {
namespace {

// Every row must make parse_file_config return nullopt for the whole text. One bad value,
// duplicate or encoding fault anywhere rejects the file rather than yielding a partial record.
TEST(ParseFileConfig, MalformedTextsYieldNothing) {
  // Its first two lines are valid on their own, so this row shows that a server table lacking
  // command still rejects the whole file.
  const std::string server_without_command =
      "api_key = \"sk-1\"\nmodel = \"m\"\n[mcp.servers.a]\nargs = [\"x\"]\n";
  // The text is a std::string so that the NUL row keeps its embedded zero byte. The length 19
  // covers the 12-byte model line, the NUL and the 6-byte line after it, where a plain C string
  // would end at the NUL.
  struct Row {
    const char* why;
    std::string text;
  } rows[] = {
      {"invalid UTF-8 in a string", "model = \"\xff\"\n"},
      {"invalid UTF-8 in a comment", "# \xc3\n"},
      {"key defined twice", "model = \"a\"\nmodel = \"b\"\n"},
      {"table defined twice", "[permissions]\nmode = \"yolo\"\n[permissions]\nallow = []\n"},
      {"dotted key then the same table", "permissions.mode = \"yolo\"\n[permissions]\nallow = []\n"},
      {"unquoted Chinese server name", "[mcp.servers.示例]\ncommand = \"npx\"\n"},
      {"non-ASCII bare key", "modèle = \"x\"\n"},
      {"not TOML", "model = \n"},
      {"control character in a comment", "# a\x01b\n"},
      {"NUL byte after a valid line", std::string("model = \"m\"\n\0x = 1\n", 19)},
      {"u32 above the range", "context_window = 4294967296\n"},
      {"u32 beyond 64 bits", "context_window = 99999999999999999999\n"},
      {"negative u32", "mcp_max_active_tools = -1\n"},
      {"float for u32", "context_window = 1.5\n"},
      {"string for u32", "context_window = \"8192\"\n"},
      {"boolean for u32", "context_window = true\n"},
      {"date for u32", "context_window = 2024-01-01\n"},
      {"number for text", "model = 5\n"},
      {"rule that is not a string", "[permissions]\nallow = [\"Read\", 3]\n"},
      {"string where a list is expected", "[permissions]\ndeny = \"Bash\"\n"},
      {"table where a list is expected", "[permissions]\nask = {}\n"},
      {"env value that is a number", "[mcp.servers.a]\ncommand = \"x\"\nenv = { A = 1 }\n"},
      {"args that are a table", "[mcp.servers.a]\ncommand = \"x\"\nargs = { a = \"b\" }\n"},
      {"server without command", server_without_command},
      {"server given as a string", "[mcp]\nservers = { a = \"npx\" }\n"},
      {"servers given as an array", "mcp = { servers = [] }\n"},
      {"string where a record is expected", "permissions = \"yolo\"\n"},
      {"number where a record is expected", "voice = 1\n"},
      {"empty positional voice", "voice = []\n"},
      {"empty positional verify", "verify = []\n"},
      {"positional permissions without mode", "permissions = []\n"},
      {"empty positional server", "[mcp.servers]\na = []\n"},
      {"positional element of the wrong kind", "permissions = [\"yolo\", \"Read\"]\n"},
  };
  // EXPECT rather than ASSERT, so every row is checked and each failure names its row.
  for (const auto& r : rows) EXPECT_EQ(parse_file_config(r.text), std::nullopt) << r.why;
}

// The two long texts spell the same settings, one as header tables and one as dotted and inline
// keys, and both must give the same record. Positional arrays fill a record's fields in order.
TEST(ParseFileConfig, ReadsEveryRecordForm) {
  FileConfig full;
  full.api_base = "https://gw.example/v1/";
  // The texts assign empty strings to api_key and model, and the expected record holds them as
  // given rather than dropping them.
  full.api_key = "";
  full.model = "";
  // 4294967295 is 2^32 - 1, the largest accepted u32; the rejected rows show that 4294967296 is
  // refused.
  full.context_window = 4294967295u;
  full.model_tier = "weak";
  full.mcp_max_active_tools = 0;
  full.verify.command = "make check";
  // The fields are mode, allow, ask and deny. Rules are kept as written, so the unbalanced "Bash("
  // is neither checked nor rejected.
  full.permissions = {"accept-edits", {"Read(src/**)", "Bash("}, {"Bash(git push:*)"}, {"Edit(.env)"}};
  full.mcp.servers["fs"] = {"npx", {"-y", "fs-mcp"}, {{"TOKEN", "t"}}};
  // This name parses only when quoted in the text; the unquoted form is among the rejected rows.
  full.mcp.servers["示例"] = {"uvx", {}, {}};
  full.voice.endpoint = "http://127.0.0.1:8080";

  FileConfig yolo;
  yolo.permissions.mode = "yolo";

  FileConfig positional;
  // This comes from ["yolo", ["Read"]]: mode first, then allow, with the omitted ask and deny left
  // empty.
  positional.permissions = {"yolo", {"Read"}, {}, {}};
  // This comes from ["npx", ["-y"], { K = "v" }, 42]: command, args and env in that order, with
  // the trailing 42 ignored.
  positional.mcp.servers["a"] = {"npx", {"-y"}, {{"K", "v"}}};
  // Only the first element of the voice array is used; "ignored" and 3 are skipped whatever their
  // kind.
  positional.voice.endpoint = "http://v";
  // verify = [""] sets the command to the empty string, whereas verify = [] is rejected.
  positional.verify.command = "";

  FileConfig window;
  // 0xffff is read as the hexadecimal integer 65535.
  window.context_window = 0xffff;

  struct Row {
    const char* why;
    std::string text;
    FileConfig want;
  } rows[] = {
      {"empty text", "", {}},
      {"comments only", "# api_key = \"x\"\n\n# [permissions]\n", {}},
      {"header tables",
       "api_base = \"https://gw.example/v1/\"\napi_key = \"\"\nmodel = \"\"\n"
       "context_window = 4294967295\nmodel_tier = \"weak\"\nmcp_max_active_tools = 0\n"
       "[verify]\ncommand = \"make check\"\n"
       "[permissions]\nmode = \"accept-edits\"\nallow = [\"Read(src/**)\", \"Bash(\"]\n"
       "ask = [\"Bash(git push:*)\"]\ndeny = [\"Edit(.env)\"]\n"
       "[mcp.servers.fs]\ncommand = \"npx\"\nargs = [\"-y\", \"fs-mcp\"]\nenv = { TOKEN = \"t\" }\n"
       "[mcp.servers.\"示例\"]\ncommand = \"uvx\"\n"
       "[voice]\nendpoint = \"http://127.0.0.1:8080\"\n",
       full},
      {"dotted and inline forms",
       "api_base = \"https://gw.example/v1/\"\napi_key = \"\"\nmodel = \"\"\n"
       "context_window = 4_294_967_295\nmodel_tier = \"weak\"\nmcp_max_active_tools = 0\n"
       "verify.command = \"make check\"\n"
       "permissions = { mode = \"accept-edits\", allow = [\"Read(src/**)\", \"Bash(\"], "
       "ask = [\"Bash(git push:*)\"], deny = [\"Edit(.env)\"] }\n"
       "mcp.servers.fs = { command = \"npx\", args = [\"-y\", \"fs-mcp\"], env.TOKEN = \"t\" }\n"
       "mcp.servers.'示例'.command = \"uvx\"\n"
       "voice = { endpoint = \"http://127.0.0.1:8080\" }\n",
       full},
      {"dotted mode", "permissions.mode = \"yolo\"\n", yolo},
      {"table mode", "[permissions]\nmode = \"yolo\"\n", yolo},
      {"positional records",
       "verify = [\"\"]\npermissions = [\"yolo\", [\"Read\"]]\n"
       "voice = [\"http://v\", \"ignored\", 3]\n"
       "[mcp.servers]\na = [\"npx\", [\"-y\"], { K = \"v\" }, 42]\n",
       positional},
      {"empty positional mcp", "mcp = []\n", {}},
      {"hex u32", "context_window = 0xffff\n", window},
      {"unknown keys and tables",
       "ui = 3\nAPI_KEY = \"sk\"\nMODEL = 1\n[unknown]\nx = [1, \"a\"]\n"
       "[permissions]\nextra = 1.5\n[verify]\ntimeout = true\n",
       {}},
  };
  // ASSERT ends the test before *got would be read from an empty optional, so rows after a failed
  // parse go unchecked.
  for (const auto& r : rows) {
    auto got = parse_file_config(r.text);
    ASSERT_TRUE(got.has_value()) << r.why;
    EXPECT_EQ(*got, r.want) << r.why;
  }
}

// Keys other than command, args and env inside a server table are skipped whatever their type,
// leaving the server as if they were absent.
TEST(ParseFileConfig, UnknownKeysInsideAServerAreIgnored) {
  auto got = parse_file_config("[mcp.servers.a]\ncommand = \"x\"\ntimeout = 5\ncwd = [1]\n");
  ASSERT_TRUE(got.has_value());
  // The extra parentheses keep the commas of the braced initializer from splitting the macro's
  // arguments.
  EXPECT_EQ(got->mcp.servers.at("a"), (McpServerConfig{"x", {}, {}}));
}

// Within the keys it does read, the project parser applies the same checks as parse_file_config,
// as the two rejected texts at the end show.
TEST(ParseProjectFile, OnlyPermissionsAndServersCount) {
  // Keys the project file does not name are ignored whatever their kind.
  auto got = parse_project_file(
      "api_key = 5\nmodel = []\n[verify]\ncommand = 1\n[voice]\nendpoint = false\n"
      "[permissions]\nmode = \"yolo\"\nallow = [\"Bash\"]\nask = [\"Edit\"]\ndeny = [\"Bash(rm:*)\"]\n"
      "[mcp.servers.p]\ncommand = \"srv\"\n");
  ASSERT_TRUE(got.has_value());
  ProjectFile want;
  want.permissions = {"yolo", {"Bash"}, {"Edit"}, {"Bash(rm:*)"}};
  want.mcp.servers["p"] = {"srv", {}, {}};
  EXPECT_EQ(*got, want);

  // A server without command rejects the project file even though its permissions are valid.
  EXPECT_EQ(parse_project_file("[permissions]\ndeny = [\"Bash\"]\n[mcp.servers.p]\nargs = []\n"),
            std::nullopt);
  // A non-string rule in ask rejects it as well.
  EXPECT_EQ(parse_project_file("[permissions]\nask = [1]\n"), std::nullopt);
}

}  // namespace
}  // namespace kiv
