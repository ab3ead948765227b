#include "store/audit_log.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <initializer_list>
#include <map>
#include <algorithm>

#include "base/error.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "support/test_support.h"

namespace kiv {
namespace {

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(test::read_file(p));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void write_lines(const fs::path& p, const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  test::write_file(p, text);
}

// The log of the current HOME with one plain record per command.
AuditLog log_with(std::initializer_list<const char*> commands) {
  AuditLog log = open_audit_log();
  for (const char* command : commands) append_audit_entry(log, "bash", command, "allow", "r", "allow", 0);
  return log;
}

std::string replace_once(std::string s, const std::string& from, const std::string& to) {
  size_t pos = s.find(from);
  EXPECT_NE(pos, std::string::npos) << from;
  if (pos != std::string::npos) s.replace(pos, from.size(), to);
  return s;
}

TEST(Audit, AppendChainAndVerify) {
  test::TempHome home;
  AuditLog log = open_audit_log();
  EXPECT_EQ(log.path, home.kiv_dir() / "audit.jsonl");
  EXPECT_EQ(log.prev, "genesis");
  append_audit_entry(log, "bash", "ls -la", "allow", "全部命令段安全", "allow", 0);
  append_audit_entry(log, "read", "src/a.rs", "allow", "项目内读取", "allow", std::nullopt);
  append_audit_entry(log, "bash", "false | x\ny \"q\"", "allow", "默认询问", "ask", -1);

  EXPECT_EQ(test::file_mode(log.path), 0600u);
  EXPECT_EQ(test::file_mode(home.kiv_dir()), 0700u);
  auto lines = lines_of(log.path);
  ASSERT_EQ(lines.size(), 3u);
  auto first = parse_audit_entry(lines[0]);
  auto second = parse_audit_entry(lines[1]);
  auto third = parse_audit_entry(lines[2]);
  EXPECT_EQ(first.v, 1);
  EXPECT_EQ(first.prev, "genesis");
  EXPECT_EQ(second.prev, first.hash);
  EXPECT_EQ(third.prev, second.hash);
  EXPECT_EQ(log.prev, third.hash);
  EXPECT_EQ(first.exit, 0);
  EXPECT_EQ(second.exit, std::nullopt);
  EXPECT_EQ(third.exit, -1);
  EXPECT_EQ(third.target, "false | x\ny \"q\"");
  EXPECT_EQ(first.cwd, fs::current_path().string());
  EXPECT_NEAR(static_cast<double>(first.ts), static_cast<double>(std::time(nullptr)), 5.0);
  // Field order and the null exit as written.
  EXPECT_EQ(lines[1].rfind("{\"v\":1,\"ts\":", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("\"tier\":\"allow\",\"exit\":null,\"prev\":\""), std::string::npos) << lines[1];

  auto status = verify_audit_chain(log.path);
  EXPECT_TRUE(status.intact);
  EXPECT_EQ(status.records, 3u);

  // A reopened log continues the chain.
  AuditLog again = open_audit_log();
  EXPECT_EQ(again.prev, third.hash);
}

TEST(Audit, TamperingIsFound) {
  test::TempHome home;
  AuditLog log = open_audit_log();
  for (int i = 0; i < 3; ++i) append_audit_entry(log, "bash", "cmd" + std::to_string(i), "allow", "r", "allow", i);
  auto lines = lines_of(log.path);
  ASSERT_EQ(lines.size(), 3u);

  struct Case {
    std::string what;
    std::vector<std::string> lines;
    bool intact;
    uint64_t records;
  };
  std::vector<Case> cases = {
      {"edited reason", {lines[0], replace_once(lines[1], "\"reason\":\"r\"", "\"reason\":\"x\""), lines[2]}, false, 1},
      {"edited exit", {lines[0], replace_once(lines[1], "\"exit\":1", "\"exit\":2"), lines[2]}, false, 1},
      {"deleted middle", {lines[0], lines[2]}, false, 1},
      {"trailing text", {lines[0], lines[1] + "x", lines[2]}, false, 1},
      {"garbage first", {"{", lines[1]}, false, 0},
      {"truncated tail", {lines[0], lines[1]}, true, 2},
      {"blank lines", {"", lines[0], "  ", lines[1], lines[2], ""}, true, 3},
      {"extra key", {lines[0], replace_once(lines[1], "{", "{\"extra\":[1],"), lines[2]}, true, 3},
      {"repeated key", {lines[0], replace_once(lines[1], "{", "{\"kind\":\"bash\","), lines[2]}, false, 1},
      {"tier null", {lines[0], replace_once(lines[1], "\"tier\":\"allow\"", "\"tier\":null"), lines[2]}, false, 1},
      {"empty file", {}, true, 0},
  };
  for (const auto& c : cases) {
    write_lines(log.path, c.lines);
    auto st = verify_audit_chain(log.path);
    EXPECT_EQ(st.intact, c.intact) << c.what;
    EXPECT_EQ(st.records, c.records) << c.what;
    if (!c.intact) {
      EXPECT_EQ(st.broken_number(), c.records + 1) << c.what;
    }
  }
  auto missing = verify_audit_chain(home.path() / "none.jsonl");
  EXPECT_TRUE(missing.intact);
  EXPECT_EQ(missing.records, 0u);

  // A garbage last line makes the next session start at "genesis".
  write_lines(log.path, {lines[0], lines[1], "garbage"});
  EXPECT_EQ(open_audit_log().prev, "genesis");
  write_lines(log.path, {lines[0], lines[1], "   "});
  EXPECT_EQ(open_audit_log().prev, parse_audit_entry(lines[1]).hash);
}

// A readable record line of exactly `n` bytes (at least 100) whose hash is `hash`.
std::string record_of_length(const std::string& hash, size_t n) {
  std::string head = "{\"ts\":1,\"cwd\":\"\",\"kind\":\"k\",\"target\":\"\",\"decision\":\"\",\"reason\":\"";
  std::string tail = "\",\"prev\":\"p\",\"hash\":\"" + hash + "\"}";
  std::string line = head + std::string(n - head.size() - tail.size(), 'r') + tail;
  EXPECT_EQ(line.size(), n);
  return line;
}

TEST(Audit, OpeningReadsOnlyTheEndOfALargeLog) {
  test::TempHome home;
  AuditLog log = open_audit_log();
  for (int i = 0; i < 2000; ++i)
    append_audit_entry(log, "bash", "echo " + std::to_string(i), "allow", "全部命令段安全", "allow", 0);
  ASSERT_GT(fs::file_size(log.path), 300000u);
  EXPECT_EQ(open_audit_log().prev, log.prev);
  EXPECT_TRUE(verify_audit_chain(log.path).intact);

  // A last record longer than any read block.
  append_audit_entry(log, "bash", "ls", "allow", std::string(1 << 20, 'x'), "allow", 0);
  EXPECT_EQ(open_audit_log().prev, log.prev);
}

TEST(Audit, OpeningFindsTheLastLineWhereverItStarts) {
  test::TempHome home;
  const fs::path path = audit_log_path();
  const std::string first = record_of_length("first", 200);
  // The line before the last one ends just inside, at and just outside the
  // boundaries of reads from the end, for any power-of-two block size.
  for (size_t block = 4096; block <= (1u << 19); block *= 2) {
    for (size_t n : {block - 3, block - 2, block - 1, block}) {
      SCOPED_TRACE(n);
      test::write_file(path, first + "\n" + record_of_length("last", n) + "\n");
      EXPECT_EQ(open_audit_log().prev, "last");
    }
  }

  std::string blank_run;
  while (blank_run.size() < 100000) blank_run += "  \n\t\r\n\xE3\x80\x80\n\n";  // U+3000 is white space
  const std::string last = record_of_length("last", 300);
  struct Case {
    const char* what;
    std::string text;
    std::string head;
  };
  const std::vector<Case> cases = {
      {"blank lines after it, longer than a block", first + "\n" + last + "\n" + blank_run, "last"},
      {"no final line feed", first + "\n" + last, "last"},
      {"carriage returns", first + "\r\n" + last + "\r\n", "last"},
      {"one line, no line feed", last, "last"},
      {"only blank lines, longer than a block", blank_run, "genesis"},
      {"last record not UTF-8", first + "\n" + replace_once(last, "rrr", "r\xFFr") + "\n", "genesis"},
      {"an earlier line not UTF-8", "\xFF\xFE\n" + first + "\n" + last + "\n", "last"},
      {"last line unreadable", last + "\n" + first.substr(0, 150) + "\n", "genesis"},
  };
  for (const Case& c : cases) {
    test::write_file(path, c.text);
    EXPECT_EQ(open_audit_log().prev, c.head) << c.what;
  }

  fs::remove(path);
  fs::create_directory(path);
  EXPECT_EQ(open_audit_log().prev, "genesis");
}

TEST(Audit, HashMatchesB3sumOverTheDocumentedInput) {
  test::TempHome home;
  AuditLog log = open_audit_log();
  append_audit_entry(log, "bash", "echo a|b", "deny", "命中 deny 规则 Bash(echo:*)", "deny", -1);
  append_audit_entry(log, "mcp", "srv:tool", "rejected", "MCP 工具默认询问", "ask", std::nullopt);
  auto lines = lines_of(log.path);
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    auto e = parse_audit_entry(line);
    std::string input = "v1|" + std::to_string(e.ts) + "|" + e.cwd + "|" + e.kind + "|" + e.target + "|" +
                        e.decision + "|" + e.reason + "|" + e.tier + "|" +
                        (e.exit ? std::to_string(*e.exit) : "") + "|" + e.prev;
    EXPECT_EQ(audit_hash_input(e), input);
    fs::path in = home.path() / "input.bin";
    test::write_file(in, input);
    std::string out = test::sh("b3sum --no-names " + in.string());
    EXPECT_EQ(out.substr(0, 64), e.hash);
  }

  // A legacy record without v, tier and exit hashes seven fields; adding a
  // tier leaves its hash alone, adding "v":1 does not.
  AuditEntry legacy;
  legacy.v = 0;
  legacy.ts = 1700000000;
  legacy.cwd = "/w";
  legacy.kind = "bash";
  legacy.target = "ls";
  legacy.decision = "allow";
  legacy.reason = "r";
  legacy.prev = "genesis";
  EXPECT_EQ(audit_hash_input(legacy), "1700000000|/w|bash|ls|allow|r|genesis");
  legacy.hash = audit_entry_hash(legacy);
  std::string line = "{\"ts\":1700000000,\"cwd\":\"/w\",\"kind\":\"bash\",\"target\":\"ls\",\"decision\":\"allow\","
                     "\"reason\":\"r\",\"prev\":\"genesis\",\"hash\":\"" + legacy.hash + "\"}";
  write_lines(log.path, {line});
  EXPECT_TRUE(verify_audit_chain(log.path).intact);
  write_lines(log.path, {replace_once(line, "{", "{\"tier\":\"allow\",")});
  EXPECT_TRUE(verify_audit_chain(log.path).intact);
  write_lines(log.path, {replace_once(line, "{", "{\"v\":1,")});
  EXPECT_FALSE(verify_audit_chain(log.path).intact);
}

TEST(Audit, TextsAreMadeValidAndTargetsCut) {
  test::TempHome home;
  AuditLog log = open_audit_log();
  append_audit_entry(log, "bash", "echo \xff\xfe ok", "allow", "bad \xc3", "allow", std::nullopt);
  append_audit_entry(log, "read", std::string(400, 'a'), "allow", "r", "allow", std::nullopt);
  std::string wide = std::string(298, 'a') + "中";  // the character spans bytes 299-301
  append_audit_entry(log, "read", wide, "allow", "r", "allow", std::nullopt);
  auto lines = lines_of(log.path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(utf8::is_valid(test::read_file(log.path)));
  EXPECT_EQ(parse_audit_entry(lines[0]).target, "echo \xEF\xBF\xBD\xEF\xBF\xBD ok");
  EXPECT_EQ(parse_audit_entry(lines[0]).reason, "bad \xEF\xBF\xBD");
  EXPECT_EQ(parse_audit_entry(lines[1]).target, std::string(300, 'a'));
  EXPECT_EQ(parse_audit_entry(lines[2]).target, std::string(298, 'a'));
  EXPECT_TRUE(verify_audit_chain(log.path).intact);
}

TEST(Audit, ReaderRules) {
  const char* bad[] = {
      "[]",
      "{\"ts\":1}",
      "{\"v\":256,\"ts\":1,\"cwd\":\"\",\"kind\":\"\",\"target\":\"\",\"decision\":\"\",\"reason\":\"\",\"prev\":\"\",\"hash\":\"\"}",
      "{\"v\":-1,\"ts\":1,\"cwd\":\"\",\"kind\":\"\",\"target\":\"\",\"decision\":\"\",\"reason\":\"\",\"prev\":\"\",\"hash\":\"\"}",
      "{\"v\":1,\"ts\":1.5,\"cwd\":\"\",\"kind\":\"\",\"target\":\"\",\"decision\":\"\",\"reason\":\"\",\"prev\":\"\",\"hash\":\"\"}",
      "{\"v\":1,\"ts\":1,\"cwd\":\"\",\"kind\":\"\",\"target\":\"\",\"decision\":\"\",\"reason\":\"\",\"exit\":2147483648,\"prev\":\"\",\"hash\":\"\"}",
      "{\"v\":1,\"ts\":1,\"cwd\":\"\",\"kind\":\"\",\"target\":\"\",\"decision\":\"\",\"reason\":\"\",\"prev\":\"\"}",
      "{\"v\":1,\"ts\":1,\"cwd\":\"\",\"kind\":\"\",\"target\":\"\",\"decision\":\"\",\"reason\":\"\",\"prev\":\"\",\"hash\":\"\"} x",
      "{\"v\":1,\"ts\":1,\"cwd\":\"\",\"kind\":\"\",\"target\":\"\",\"decision\":\"\",\"reason\":\"\",\"prev\":\"\",\"hash\":\"\",\"hash\":\"\"}",
  };
  for (const char* line : bad) EXPECT_THROW(parse_audit_entry(line), std::exception) << line;
  auto ok = parse_audit_entry(
      "  {\"hash\":\"h\",\"prev\":\"p\",\"exit\":-2147483648,\"reason\":\"\",\"decision\":\"\",\"target\":\"\","
      "\"kind\":\"k\",\"cwd\":\"\",\"ts\":18446744073709551615,\"v\":255}\r");
  EXPECT_EQ(ok.v, 255);
  EXPECT_EQ(ok.ts, 18446744073709551615ull);
  EXPECT_EQ(ok.exit, INT32_MIN);
  EXPECT_EQ(ok.tier, "");
}

TEST(Audit, AppendFailuresPassSilently) {
  test::TempDir dir;
  test::write_file(dir / "file", "x");
  AuditLog log;
  log.path = dir / "file" / "sub" / "audit.jsonl";
  append_audit_entry(log, "bash", "ls", "allow", "r", "allow", std::nullopt);
  EXPECT_EQ(log.prev, "genesis");  // nothing written, the chain is unchanged
}

// Runs `body` in a forked child and waits for it; the child's status.
template <class F>
int in_child(F body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(Audit, ProcessesAppendingAtOnceKeepOneChain) {
  test::TempHome home;
  AuditLog first = open_audit_log();
  append_audit_entry(first, "bash", "ls", "allow", "r", "allow", 0);
  // Both open the log before either appends, as two kiv runs started together.
  test::run_forked_together(2, [](int p, const std::function<void()>& start) {
    AuditLog log = open_audit_log();
    start();
    for (int i = 0; i < 200; ++i)
      append_audit_entry(log, "bash", "echo " + std::to_string(p) + " " + std::to_string(i), "allow", "r", "allow", 0);
    return 0;
  });
  ChainStatus st = verify_audit_chain(first.path);
  EXPECT_TRUE(st.intact) << "broken at record " << st.broken_number();
  EXPECT_EQ(st.records, 401u);
  // A process that appended earlier links to the record that is last now.
  append_audit_entry(first, "bash", "pwd", "allow", "r", "allow", 0);
  st = verify_audit_chain(first.path);
  EXPECT_TRUE(st.intact);
  EXPECT_EQ(st.records, 402u);
}

TEST(Audit, TornLastLineIsCutOrEndedBeforeTheNextRecord) {
  test::TempHome home;
  AuditLog log = log_with({"a", "b"});
  const std::string whole = test::read_file(log.path);
  std::string last = lines_of(log.path)[1];
  // A crash in the middle of the next record.
  test::write_file(log.path, whole + last.substr(0, last.size() / 2));
  EXPECT_FALSE(verify_audit_chain(log.path).intact);
  AuditLog next = open_audit_log();
  append_audit_entry(next, "bash", "c", "allow", "r", "allow", 0);
  auto lines = lines_of(log.path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(test::read_file(log.path).starts_with(whole));
  EXPECT_EQ(parse_audit_entry(lines[2]).prev, parse_audit_entry(lines[1]).hash);
  EXPECT_TRUE(verify_audit_chain(log.path).intact);

  // A whole last record that lost only its line feed is kept, and the next
  // record links to it.
  test::write_file(log.path, whole.substr(0, whole.size() - 1));
  AuditLog third = open_audit_log();
  append_audit_entry(third, "bash", "c", "allow", "r", "allow", 0);
  lines = lines_of(log.path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(test::read_file(log.path).starts_with(whole));
  EXPECT_EQ(parse_audit_entry(lines[2]).prev, parse_audit_entry(lines[1]).hash);
  ChainStatus st = verify_audit_chain(log.path);
  EXPECT_TRUE(st.intact);
  EXPECT_EQ(st.records, 3u);

  // A log that is only a torn line starts again at "genesis".
  test::write_file(log.path, "{\"v\":1,\"ts\"");
  append_audit_entry(next, "bash", "d", "allow", "r", "allow", 0);
  ASSERT_EQ(lines_of(log.path).size(), 1u);
  EXPECT_EQ(parse_audit_entry(lines_of(log.path)[0]).prev, "genesis");
}

// Rounds of 8 processes appending at once, each killed while it appends:
// the chain stays one chain, a torn tail being mended by the next append.
TEST(Audit, ProcessesKilledWhileAppendingLeaveOneChain) {
  test::TempHome home;
  int i = 0;
  int kills = test::kill_while_repeating(10, 50, std::chrono::seconds(10), 8, [&] {
    AuditLog log = open_audit_log();
    append_audit_entry(log, "bash", "echo " + std::to_string(++i), "allow", "r", "allow", 0);
  });
  EXPECT_GE(kills, 80);
  AuditLog log = open_audit_log();
  append_audit_entry(log, "bash", "after", "allow", "r", "allow", 0);
  ChainStatus st = verify_audit_chain(log.path);
  EXPECT_TRUE(st.intact) << "broken at record " << st.broken_number();
  EXPECT_GE(st.records, static_cast<uint64_t>(kills / 8 + 1));
}

TEST(Audit, VerifyReadsLongLogsInPiecesAndRefusesOverlongLines) {
  test::TempHome home;
  AuditLog log = open_audit_log();
  // Records long enough that some straddle the reader's pieces.
  for (int i = 0; i < 400; ++i) append_audit_entry(log, "bash", std::string(250, 'a' + i % 26), "allow", std::string(i, 'r'), "allow", i);
  ChainStatus st = verify_audit_chain(log.path);
  EXPECT_TRUE(st.intact);
  EXPECT_EQ(st.records, 400u);
  // A line longer than any record is a bad record, and is not held whole.
  std::string text = test::read_file(log.path);
  test::write_file(log.path, text + std::string(3u << 20, ' ') + "x\n");
  st = verify_audit_chain(log.path);
  EXPECT_FALSE(st.intact);
  EXPECT_FALSE(st.unreadable);
  EXPECT_EQ(st.records, 400u);

  // Pieces of any size give the same answer and head.
  AuditChainReader whole, bytewise;
  whole.feed(text);
  whole.finish();
  for (char c : text) bytewise.feed(std::string_view(&c, 1));
  bytewise.finish();
  EXPECT_EQ(bytewise.status().records, 400u);
  EXPECT_TRUE(bytewise.status().intact);
  EXPECT_EQ(bytewise.head_hash(), whole.head_hash());
  EXPECT_EQ(whole.head_hash(), parse_audit_entry(lines_of(log.path)[399]).hash);
}

TEST(Audit, ShortWriteIsTakenBack) {
  test::TempHome home;
  AuditLog log = log_with({"a"});
  const std::string before = test::read_file(log.path);
  // A file size limit just above the log: the next record fits only in part.
  int status = in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{static_cast<rlim_t>(before.size() + 40), static_cast<rlim_t>(before.size() + 40)};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    append_audit_entry(log, "bash", "b", "allow", std::string(500, 'x'), "allow", 0);
  });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(test::read_file(log.path), before);
  append_audit_entry(log, "bash", "c", "allow", "r", "allow", 0);
  ChainStatus st = verify_audit_chain(log.path);
  EXPECT_TRUE(st.intact);
  EXPECT_EQ(st.records, 2u);
}

TEST(Audit, UndecodableOrUnreadableLogIsNotIntact) {
  test::TempHome home;
  AuditLog log = log_with({"a", "b"});
  auto lines = lines_of(log.path);
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    uint64_t records;
  };
  const std::vector<Case> cases = {
      {"stray byte in the second record", {lines[0], replace_once(lines[1], "\"r\"", "\"\xff\"")}, 1},
      {"undecodable blank-looking line first", {"\xc3", lines[0], lines[1]}, 0},
  };
  for (const Case& c : cases) {
    write_lines(log.path, c.lines);
    ChainStatus st = verify_audit_chain(log.path);
    EXPECT_FALSE(st.intact) << c.what;
    EXPECT_FALSE(st.unreadable) << c.what;
    EXPECT_EQ(st.records, c.records) << c.what;
  }
  // A path that opens but cannot be read as a file.
  ChainStatus dir = verify_audit_chain(home.kiv_dir());
  EXPECT_FALSE(dir.intact);
  EXPECT_TRUE(dir.unreadable);
  EXPECT_EQ(dir.records, 0u);
}

TEST(Audit, WithoutHomeTheLogIsRelative) {
  test::TempDir dir;
  test::CwdGuard cwd(dir.path());
  test::EnvGuard no_home("HOME", std::nullopt);
  set_user_db_home_lookup([] { return std::optional<fs::path>(); });
  EXPECT_EQ(audit_log_path(), fs::path(".kiv/audit.jsonl"));
  AuditLog log = open_audit_log();
  append_audit_entry(log, "bash", "ls", "allow", "r", "allow", std::nullopt);
  set_user_db_home_lookup(nullptr);
  EXPECT_TRUE(fs::exists(dir / ".kiv/audit.jsonl"));
  EXPECT_EQ(test::file_mode(dir / ".kiv/audit.jsonl"), 0600u);
}

}  // namespace
}  // namespace kiv

namespace kiv {
namespace {

// A record that cannot be written is reported once per process, with the
// log and the reason: the first failure, not every record after it.
TEST(Audit, ARecordThatCannotBeWrittenIsReportedOnce) {
  test::TempHome home;
  AuditLog log = log_with({"a"});
  const std::string before = test::read_file(log.path);
  const fs::path reports = home.path() / "reports";
  int status = in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    set_audit_failure_reporter([&](const std::string& message) {
      std::string old = fs::exists(reports) ? test::read_file(reports) : std::string();
      test::write_file(reports, old + message + "\n");
    });
    append_audit_entry(log, "bash", "fits", "allow", "r", "allow", 0);
    rlimit limit{static_cast<rlim_t>(before.size() * 2 + 40), RLIM_INFINITY};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    for (int i = 0; i < 3; ++i) append_audit_entry(log, "bash", "b", "allow", std::string(500, 'x'), "allow", 0);
    limit = {RLIM_INFINITY, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    append_audit_entry(log, "bash", "c", "allow", "r", "allow", 0);
  });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(fs::exists(reports)) << "no report";
  EXPECT_EQ(test::read_file(reports), "⚠ 审计记录写入失败(" + log.path.string() +
                                          ":File too large (os error 27)),本次运行的操作可能未被记录\n");
  EXPECT_EQ(lines_of(log.path).size(), 3u);

  // A log that cannot be opened is reported the same way.
  fs::remove(reports);
  status = in_child([&] {
    set_audit_failure_reporter([&](const std::string& message) { test::write_file(reports, message); });
    AuditLog nowhere = open_audit_log(home.path() / "file" / "audit.jsonl");
    test::write_file(home.path() / "file", "x");
    append_audit_entry(nowhere, "bash", "a", "allow", "r", "allow", 0);
  });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(test::read_file(reports), "⚠ 审计记录写入失败(" + (home.path() / "file" / "audit.jsonl").string() +
                                          ":Not a directory (os error 20)),本次运行的操作可能未被记录");
}

}  // namespace
}  // namespace kiv

namespace kiv {
namespace {

// A lock on the log held by a run that stopped (Ctrl-Z) costs one bounded
// wait, said once; the records wait in a side file, never in the log, and
// join the chain, in their order, once the lock is free again.
TEST(Audit, ALockHeldByAStoppedRunCostsOneBoundedWait) {
  test::TempHome home;
  AuditLog log = log_with({"a"});
  const fs::path reports = home.path() / "reports";
  int status = in_child([&] {
    set_audit_failure_reporter([&](const std::string& message) {
      std::string old = fs::exists(reports) ? test::read_file(reports) : std::string();
      test::write_file(reports, old + message + "\n");
    });
    set_audit_lock_wait(std::chrono::milliseconds(50));
    auto hold = [&] {
      int fd = ::open(log.path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(3);
      return fd;
    };
    int holder = hold();
    append_audit_entry(log, "bash", "b", "allow", "r", "allow", 0);
    append_audit_entry(log, "bash", "c", "allow", "r", "allow", 0);
    if (lines_of(log.path).size() != 1) ::_exit(4);  // nothing entered the log unlocked
    ::close(holder);
    append_audit_entry(log, "bash", "d", "allow", "r", "allow", 0);
    // Stopped again, halfway through a line of its own.
    holder = hold();
    if (::write(holder, "{\"v\":1,\"ts", 10) != 10) ::_exit(3);
    append_audit_entry(log, "bash", "e", "allow", "r", "allow", 0);
    ::close(holder);
  });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(fs::exists(reports)) << "no report";
  const std::vector<std::string> told = lines_of(reports);
  ASSERT_EQ(told.size(), 1u) << test::read_file(reports);
  EXPECT_TRUE(told[0].starts_with("⚠ 审计日志被另一个进程锁住超过 ")) << told[0];
  EXPECT_TRUE(told[0].ends_with("(" + log.path.string() + "),本次运行的记录先写入旁文件,取得锁后并入审计链")) << told[0];

  // "e" waits beside the log; the next locked append cuts the holder's torn
  // line and folds it in before its own record.
  EXPECT_EQ(lines_of(log.path).size(), 5u) << test::read_file(log.path);
  EXPECT_EQ(pending_audit_side_files(log.path).records, 1u);
  append_audit_entry(log, "bash", "f", "allow", "r", "allow", 0);
  const std::vector<std::string> lines = lines_of(log.path);
  ASSERT_EQ(lines.size(), 6u) << test::read_file(log.path);
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(parse_audit_entry(lines[i]).target, std::string(1, "abcdef"[i]));
  ChainStatus chain = verify_audit_chain(log.path);
  EXPECT_TRUE(chain.intact) << "broken at record " << chain.broken_number();
  EXPECT_EQ(pending_audit_side_files(log.path).files, 0u);
}

// The side files of the log's folder.
std::vector<fs::path> side_files(const fs::path& log) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(log.parent_path()))
    if (is_audit_side_name(log.filename().native(), entry.path().filename().native())) out.push_back(entry.path());
  return out;
}

// Every record's target in the log, checked to be there once and each
// run's in its order.
void expect_each_once(const fs::path& log, const std::vector<std::string>& expected) {
  std::vector<std::string> targets;
  for (const std::string& line : lines_of(log)) targets.push_back(parse_audit_entry(line).target);
  std::vector<std::string> sorted = targets, want = expected;
  std::sort(sorted.begin(), sorted.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(sorted, want);
  std::map<std::string, int> last;  // a run's last index seen
  for (const std::string& t : targets) {
    size_t space = t.rfind(' ');
    if (!t.starts_with("run ") || space == std::string::npos) continue;
    std::string run = t.substr(0, space);
    int index = std::stoi(t.substr(space + 1));
    EXPECT_GT(index, last.count(run) ? last[run] : -1) << t;
    last[run] = index;
  }
}

// A process takes the log's lock and is stopped (SIGSTOP) for longer than
// the bound while 1, 3 and 8 runs append at once: their records wait in
// side files of their own, the log stays as it was, verify tells what is
// pending; once the holder is gone the next locked append (or verify) folds
// them in, and the chain holds every record exactly once.
TEST(Audit, RecordsOfRunsThatCouldNotWaitJoinTheChainOnce) {
  struct Row {
    int appenders;
    bool fold_by_append;
  };
  for (const Row& row : {Row{1, true}, Row{3, false}, Row{8, true}, Row{8, false}}) {
    SCOPED_TRACE(std::to_string(row.appenders) + (row.fold_by_append ? " by append" : " by verify"));
    test::TempHome home;
    AuditLog log = log_with({"before"});
    const std::string logged = test::read_file(log.path);
    set_audit_lock_wait(std::chrono::milliseconds(100));
    pid_t holder = ::fork();
    if (holder == 0) {
      int fd = ::open(log.path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(3);
      ::raise(SIGSTOP);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, WUNTRACED), holder);
    ASSERT_TRUE(WIFSTOPPED(status)) << status;
    test::run_forked_together(row.appenders, [](int p, const std::function<void()>& start) {
      AuditLog mine = open_audit_log();
      start();
      for (int i = 0; i < 3; ++i)
        append_audit_entry(mine, "bash", "run " + std::to_string(p) + " " + std::to_string(i), "allow", "r", "allow", 0);
      return 0;
    });
    const uint64_t records = 3 * static_cast<uint64_t>(row.appenders);
    EXPECT_EQ(test::read_file(log.path), logged);
    const std::vector<fs::path> sides = side_files(log.path);
    EXPECT_EQ(sides.size(), static_cast<size_t>(row.appenders));
    for (const fs::path& side : sides) EXPECT_EQ(test::file_mode(side), 0600u) << side;
    AuditFold held = fold_pending_audit_records(log.path);
    EXPECT_FALSE(held.locked);
    EXPECT_EQ(held.left.files, static_cast<uint64_t>(row.appenders));
    EXPECT_EQ(held.left.records, records);
    EXPECT_EQ(held.left.broken, 0u);

    ASSERT_EQ(::kill(holder, SIGCONT), 0);
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::vector<std::string> expected = {"before"};
    for (int p = 0; p < row.appenders; ++p)
      for (int i = 0; i < 3; ++i) expected.push_back("run " + std::to_string(p) + " " + std::to_string(i));
    if (row.fold_by_append) {
      append_audit_entry(log, "bash", "after", "allow", "r", "allow", 0);
      expected.push_back("after");
      EXPECT_EQ(parse_audit_entry(lines_of(log.path).back()).target, "after");
    } else {
      AuditFold fold = fold_pending_audit_records(log.path);
      EXPECT_TRUE(fold.locked);
      EXPECT_EQ(fold.left.files, 0u);
    }
    ChainStatus chain = verify_audit_chain(log.path);
    EXPECT_TRUE(chain.intact) << "broken at record " << chain.broken_number();
    EXPECT_EQ(chain.records, expected.size());
    expect_each_once(log.path, expected);
    EXPECT_TRUE(side_files(log.path).empty());
  }
  set_audit_lock_wait(std::chrono::milliseconds(2000));
  set_audit_failure_reporter({});
}

// Three records written to a side file while the test holds the log's lock.
void three_in_a_side_file(const AuditLog& log) {
  int status = in_child([&] {
    set_audit_lock_wait(std::chrono::milliseconds(20));
    int hold = ::open(log.path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (hold < 0 || ::flock(hold, LOCK_EX) != 0) ::_exit(3);
    AuditLog mine = open_audit_log(log.path);
    for (int i = 0; i < 3; ++i) append_audit_entry(mine, "bash", "run 0 " + std::to_string(i), "allow", "r", "allow", 0);
  });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_EQ(side_files(log.path).size(), 1u);
}

// A fold killed after some of its records reached the log, or after all
// of them did and the log was synced but before the side file went: the
// next fold adds only what is missing.
TEST(Audit, AFoldCutShortLosesAndRepeatsNothing) {
  struct Row {
    size_t written;
    bool synced;
  };
  for (const Row& row : {Row{1, false}, Row{2, false}, Row{3, false}, Row{3, true}}) {
    SCOPED_TRACE(std::to_string(row.written) + (row.synced ? " synced" : ""));
    test::TempHome home;
    AuditLog log = log_with({"before"});
    three_in_a_side_file(log);
    int status = in_child([&] {
      set_audit_fold_hook([&](size_t written, bool synced) {
        if (written == row.written && synced == row.synced) ::_exit(9);
      });
      fold_pending_audit_records(log.path);
    });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << status;
    EXPECT_EQ(lines_of(log.path).size(), 1 + row.written);
    ASSERT_EQ(side_files(log.path).size(), 1u);
    // A run appends in between, then the next fold.
    append_audit_entry(log, "bash", "after", "allow", "r", "allow", 0);
    EXPECT_TRUE(side_files(log.path).empty());
    ChainStatus chain = verify_audit_chain(log.path);
    EXPECT_TRUE(chain.intact) << "broken at record " << chain.broken_number();
    expect_each_once(log.path, {"before", "run 0 0", "run 0 1", "run 0 2", "after"});
  }
}

// A side file is the user's own, but what it holds is checked before it
// joins the chain: a changed record, a file larger than any side file kiv
// writes and a link are left where they are and counted as broken; a write
// cut off at its end is left out and the rest joins.
TEST(Audit, SideFilesThatDoNotReadAsAChainAreLeft) {
  test::TempHome home;
  AuditLog log = log_with({"before"});
  three_in_a_side_file(log);
  const fs::path side = side_files(log.path)[0];
  const std::string good = test::read_file(side);

  test::write_file(side, replace_once(good, "run 0 1", "run 0 X"));
  const fs::path big = log.path.string() + ".pending-1-aa";
  test::write_file(big, std::string(kMaxAuditSideBytes + 1, '\n'));
  const fs::path link = log.path.string() + ".pending-1-bb";
  fs::create_symlink(side, link);
  AuditFold fold = fold_pending_audit_records(log.path);
  EXPECT_TRUE(fold.locked);
  EXPECT_EQ(fold.left.files, 3u);
  EXPECT_EQ(fold.left.broken, 3u);
  EXPECT_EQ(lines_of(log.path).size(), 1u);
  fs::remove(big);
  fs::remove(link);

  const std::string last = lines_of(side).back();
  test::write_file(side, good.substr(0, good.size() - last.size() / 2 - 1));
  fold = fold_pending_audit_records(log.path);
  EXPECT_EQ(fold.left.files, 0u);
  EXPECT_TRUE(verify_audit_chain(log.path).intact);
  expect_each_once(log.path, {"before", "run 0 0", "run 0 1"});
}

}  // namespace
}  // namespace kiv

namespace kiv {
namespace {

// Lines in the writer's own form and near it: the quick reader of plain
// records and the general JSON reader must agree on every one of them.
TEST(Audit, RecordFormsReadAlikeWhicheverReaderTakesThem) {
  const std::string tail = R"("cwd":"/w","kind":"bash","target":"t","decision":"allow","reason":"r","prev":"genesis","hash":"h")";
  struct Case {
    Case(std::string l, bool r, uint8_t version = 0, std::optional<int32_t> x = std::nullopt,
         std::string why = "r")
        : line(std::move(l)), reads(r), v(version), exit(x), reason(std::move(why)) {}
    std::string line;
    bool reads;
    uint8_t v;
    std::optional<int32_t> exit;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {R"({"v":1,"ts":5,)" + tail + "}", true, 1},
      {R"({"v":1,"ts":5,"exit":-0,)" + tail + "}", true, 1, 0},
      {R"({"v":1,"ts":5,"exit":-2147483648,)" + tail + "}", true, 1, INT32_MIN},
      {R"({"v":1,"ts":5,"exit":2147483647,)" + tail + "}", true, 1, INT32_MAX},
      {R"({"v":1,"ts":5,"exit":2147483648,)" + tail + "}", false},
      {R"({"v":1,"ts":5,"exit":-2147483649,)" + tail + "}", false},
      {R"({"v":1,"ts":5,"exit":null,)" + tail + "}", true, 1},
      {R"({"v":1,"ts":5,"exit":1.0,)" + tail + "}", false},
      {R"({"v":256,"ts":5,)" + tail + "}", false},
      {R"({"v":255,"ts":5,)" + tail + "}", true, 255},
      {R"({"ts":5,)" + tail + "}", true, 0},
      {R"({"v":1,"ts":05,)" + tail + "}", false},
      {R"({"v":1,"ts":5e0,)" + tail + "}", false},
      {R"({"v":1,"ts":-5,)" + tail + "}", false},
      {R"({"v":1,"ts":18446744073709551615,)" + tail + "}", true, 1},
      {R"({"v":1,"ts":18446744073709551616,)" + tail + "}", false},
      {R"({"v":1,"ts":5,"tier":null,)" + tail + "}", false},
      {R"({"v":1,"ts":5,"extra":[1,{"a":null}],)" + tail + "}", true, 1},
      {R"({"v":1,"ts":5,"ts":5,)" + tail + "}", false},
      {R"( { "v" : 1 , "ts" : 5 ,)" + tail + "} ", true, 1},
      {R"({"v":1,"ts":5,)" + tail + "}x", false},
      {R"({"v":1,"ts":5,)" + tail.substr(0, tail.size() - 8) + "}", false},
      {R"({"v":1,"ts":5,)" + replace_once(tail, "\"r\"", R"("a\"b\\c\/d\n\t\u4e2d\ud83d\ude00")") + "}", true, 1,
       std::nullopt, "a\"b\\c/d\n\t中😀"},
      {R"({"v":1,"ts":5,)" + replace_once(tail, "\"r\"", R"("\ud83d")") + "}", false},
      {R"({"v":1,"ts":5,)" + replace_once(tail, "\"r\"", "\"a\tb\"") + "}", false},
      {R"({"v":1,"ts":5,)" + replace_once(tail, "\"r\"", "\"a\xff\"") + "}", false},
      {R"({"v":1,"ts":5,)" + replace_once(tail, "\"r\"", R"("\x")") + "}", false},
      {R"({"v":1,"ts":5,)" + replace_once(tail, "\"r\"", "\"中文\"") + "}", true, 1, std::nullopt, "中文"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    try {
      AuditEntry e = parse_audit_entry(c.line);
      ASSERT_TRUE(c.reads);
      EXPECT_EQ(e.v, c.v);
      EXPECT_EQ(e.exit, c.exit);
      EXPECT_EQ(e.reason, c.reason);
      EXPECT_EQ(e.ts, c.line.find("18446744073709551615") != std::string::npos ? UINT64_MAX : 5u);
    } catch (const Error&) {
      EXPECT_FALSE(c.reads);
    }
  }
}

}  // namespace
}  // namespace kiv
