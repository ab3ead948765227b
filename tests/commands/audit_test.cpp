// The audit command end to end: list, verify and export with its manifest.
#include <sys/stat.h>
#include <unistd.h>

#include "subcommand_fixture.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <cstdio>

#include "store/audit_log.h"

namespace kiv::test {
namespace {

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

std::string expected_manifest(uint64_t entries, std::optional<uint64_t> breach, const std::string& head) {
  std::string text = read_file(fixture_path("golden/manifest.json"));
  replace_all(text, "@BREACH@", breach ? std::to_string(*breach) : "null");
  replace_all(text, "@ENTRIES@", std::to_string(entries));
  replace_all(text, "@HEAD@", head);
  replace_all(text, "@INTACT@", breach ? "false" : "true");
  return text;
}

// The text a record's hash covers, built from the manifest's formula text
// ("blake3(a|b|...)" and what follows it).
std::string hash_input(const json& record, const json& manifest) {
  uint64_t v = record.value("v", 0);
  std::string formula = manifest["formulas"][v == 0 ? "v0" : "v1"];
  size_t open = formula.find('('), close = formula.find(')');
  std::string fields = formula.substr(open + 1, close - open - 1);
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t bar = fields.find('|', start);
    std::string name = fields.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    if (!out.empty() || start > 0) out += '|';
    if (name == "v{v}") {
      out += "v" + std::to_string(v);
    } else {
      const json& value = record.contains(name) ? record[name] : json(nullptr);
      if (value.is_null()) {
        // "exit 为 None 时置空串"
      } else if (value.is_string()) {
        out += value.get<std::string>();
      } else {
        out += value.dump();
      }
    }
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return out;
}

std::string b3sum(const std::string& text) {
  Result r = run({"b3sum", "--no-names"}, {}, std::nullopt, text);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out.substr(0, r.out.find('\n'));
}

TEST_F(Subcommands, AuditListsRecordsWithColoursEscapedTextsAndCountsGarbage) {
  fs::create_directories(audit_path().parent_path());
  fs::copy_file(fixture_path("fixtures/audit_list.jsonl"), audit_path());
  // Files named like the records' times, with an old time, change nothing.
  for (const char* name : {"1700000000", "1700000300"}) write_file(repo_ / name, "x");
  sh("touch -d '2001-02-03 04:05:06' 1700000000 1700000300", repo_);

  Result all = kiv({"audit"});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out, read_file(fixture_path("golden/audit_list.txt")));

  Result none = kiv({"audit", "list", "0"});
  EXPECT_EQ(none.out, "\n共 7 条,显示最近 0。`kiv audit verify` 校验完整性。\n");
  Result two = kiv({"audit", "list", "2"});
  EXPECT_EQ(lines_of(two.out).size(), 4u) << two.out;
  EXPECT_TRUE(contains(two.out, "显示最近 2。")) << two.out;
  EXPECT_TRUE(contains(two.out, "? add-failed\x1b[0m 2023-11-14 22:17:20")) << two.out;
}

TEST_F(Subcommands, AuditWithoutALog) {
  EXPECT_EQ(kiv({"audit"}).out, "(暂无审计记录)\n");
  Result verify = kiv({"audit", "verify"});
  EXPECT_EQ(verify.status, 0);
  EXPECT_EQ(verify.out, "✓ 审计链完整:0 条记录,哈希链逐条验证通过。\n");
  Result exp = kiv({"audit", "export", "copy.jsonl", "--verifiable"});
  EXPECT_EQ(exp.status, 1);
  EXPECT_EQ(exp.out, "");
  EXPECT_TRUE(contains(exp.err, "No such file or directory")) << exp.err;
  EXPECT_FALSE(fs::exists(repo_ / "copy.jsonl"));
  EXPECT_FALSE(fs::exists(repo_ / "copy.jsonl.manifest.json"));
}

TEST_F(Subcommands, AuditVerifyAndVerifiableExportOfIntactBrokenAndEmptyLogs) {
  seed_task();
  ASSERT_EQ(kiv({"undo"}, "n\n").status, 0);  // one more record
  std::vector<json> records = audit_records();
  ASSERT_GE(records.size(), 2u);
  std::string count = std::to_string(records.size());

  Result verify = kiv({"audit", "verify"});
  EXPECT_EQ(verify.status, 0);
  EXPECT_EQ(verify.out, "✓ 审计链完整:" + count + " 条记录,哈希链逐条验证通过。\n");

  // Intact: the manifest's bytes, and every hash recomputed from outside.
  Result exp = kiv({"audit", "export", "intact.jsonl", "--verifiable"});
  ASSERT_EQ(exp.status, 0) << exp.err;
  std::string head = records.back()["hash"];
  EXPECT_EQ(exp.out, "已导出 " + count + " 条审计记录到 intact.jsonl(JSONL,含哈希链)。\n已写出校验清单 intact.jsonl.manifest.json(头哈希 " +
                         head.substr(0, 12) + "… · " + count + " 条 · v0/v1 公式)。\n");
  EXPECT_EQ(read_file(repo_ / "intact.jsonl"), read_file(audit_path()));
  std::string manifest_text = read_file(repo_ / "intact.jsonl.manifest.json");
  EXPECT_EQ(manifest_text, expected_manifest(records.size(), std::nullopt, head));
  json manifest = json::parse(manifest_text);
  std::string prev = "genesis";
  for (const std::string& line : lines_of(read_file(repo_ / "intact.jsonl"))) {
    json record = json::parse(line);
    EXPECT_EQ(record["prev"], prev);
    EXPECT_EQ(b3sum(hash_input(record, manifest)), record["hash"]) << line;
    prev = record["hash"];
  }

  // Broken: the second record's reason edited.
  std::vector<std::string> lines = lines_of(read_file(audit_path()));
  json edited = json::parse(lines[1]);
  edited["reason"] = "改过的理由";
  lines[1] = edited.dump();
  std::string broken;
  for (const std::string& l : lines) broken += l + "\n";
  write_file(audit_path(), broken);
  Result bad = kiv({"audit", "verify"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "✗ 审计链在第 2 条断链——该条或其之前的记录被篡改/损坏。\n");
  Result exp2 = kiv({"audit", "export", "broken.jsonl", "--verifiable"});
  ASSERT_EQ(exp2.status, 0) << exp2.err;
  EXPECT_TRUE(contains(exp2.out, "已导出 1 条审计记录到 broken.jsonl(JSONL,含哈希链)。\n⚠ 注意:该链在第 2 条存在断链,导出文件保留了断链证据。\n"))
      << exp2.out;
  EXPECT_EQ(read_file(repo_ / "broken.jsonl"), broken);
  EXPECT_EQ(read_file(repo_ / "broken.jsonl.manifest.json"), expected_manifest(1, 2, head));

  // Empty.
  write_file(audit_path(), "");
  Result exp3 = kiv({"audit", "export", "empty.jsonl", "--verifiable"});
  ASSERT_EQ(exp3.status, 0) << exp3.err;
  EXPECT_TRUE(contains(exp3.out, "(头哈希 genesis… · 0 条 · v0/v1 公式)")) << exp3.out;
  EXPECT_EQ(read_file(repo_ / "empty.jsonl.manifest.json"), expected_manifest(0, std::nullopt, "genesis"));

  // A last line that is no record: the head is "genesis", earlier records
  // notwithstanding.
  write_file(audit_path(), lines[0] + "\r\n\nnot a record\n  \n");
  Result exp4 = kiv({"audit", "export", "tail.jsonl", "--verifiable"});
  ASSERT_EQ(exp4.status, 0) << exp4.err;
  EXPECT_EQ(read_file(repo_ / "tail.jsonl.manifest.json"), expected_manifest(1, 2, "genesis"));
}

TEST_F(Subcommands, AuditExportOntoTheLogItselfIsRefused) {
  fs::create_directories(audit_path().parent_path());
  fs::copy_file(fixture_path("fixtures/audit_list.jsonl"), audit_path());
  std::string before = read_file(audit_path());
  fs::create_symlink(audit_path(), repo_ / "link.jsonl");
  fs::create_hard_link(audit_path(), repo_ / "hard.jsonl");
  for (const std::string& target : {audit_path().string(), std::string("link.jsonl"), std::string("hard.jsonl")}) {
    SCOPED_TRACE(target);
    Result r = kiv({"audit", "export", target, "--verifiable"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, "导出目标就是审计日志本身(" + target + "),拒绝导出")) << r.err;
    EXPECT_EQ(read_file(audit_path()), before);
    EXPECT_FALSE(fs::exists(target + ".manifest.json"));
    EXPECT_FALSE(fs::exists(repo_ / (target + ".manifest.json")));
  }
  EXPECT_TRUE(fs::is_symlink(repo_ / "link.jsonl"));
}

TEST_F(Subcommands, AuditExportWhoseManifestLeadsToTheLogIsRefusedBeforeWriting) {
  fs::create_directories(audit_path().parent_path());
  fs::copy_file(fixture_path("fixtures/audit_list.jsonl"), audit_path());
  std::string before = read_file(audit_path());
  fs::create_symlink(audit_path(), repo_ / "out.jsonl.manifest.json");
  Result r = kiv({"audit", "export", "out.jsonl", "--verifiable"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(contains(r.err, "导出目标就是审计日志本身(out.jsonl.manifest.json),拒绝导出")) << r.err;
  EXPECT_EQ(read_file(audit_path()), before);
  EXPECT_FALSE(fs::exists(repo_ / "out.jsonl"));
  // Without --verifiable no manifest is written, so nothing is refused.
  Result plain = kiv({"audit", "export", "out.jsonl"});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(read_file(audit_path()), before);
}

TEST_F(Subcommands, AuditExportCopyKeepsTheLogsMode) {
  fs::create_directories(audit_path().parent_path());
  fs::copy_file(fixture_path("fixtures/audit_list.jsonl"), audit_path());
  ::chmod(audit_path().c_str(), 0600);
  Result r = kiv({"audit", "export", "copy.jsonl", "--verifiable"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(repo_ / "copy.jsonl"), read_file(audit_path()));
  EXPECT_EQ(file_mode(repo_ / "copy.jsonl"), 0600u);
}

TEST_F(Subcommands, AuditVerifyOfAnUnreadableLogFails) {
  fs::create_directories(audit_path());
  Result r = kiv({"audit", "verify"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "✗ 审计日志无法读取(")) << r.out;
  // A FIFO in its place is not waited on, by verify or by export.
  fs::remove(audit_path());
  ASSERT_EQ(::mkfifo(audit_path().c_str(), 0600), 0);
  Result fifo = kiv({"audit", "verify"});
  EXPECT_EQ(fifo.status, 1);
  EXPECT_TRUE(contains(fifo.out, "✗ 审计日志无法读取(")) << fifo.out;
  Result exp = kiv({"audit", "export", "copy.jsonl"});
  EXPECT_EQ(exp.status, 1);
  EXPECT_TRUE(contains(exp.err, "审计日志无法读取(")) << exp.err;
  EXPECT_FALSE(fs::exists(repo_ / "copy.jsonl"));
}

TEST_F(Subcommands, AuditExportUnderAFileSizeLimitFailsWithoutLitter) {
  // The log is larger than the limit: the copy cannot be written. The
  // program reports the failure instead of being killed by the signal.
  fs::create_directories(audit_path().parent_path());
  std::string log;
  while (log.size() < 8192) log += read_file(fixture_path("fixtures/audit_list.jsonl"));
  write_file(audit_path(), log);
  std::vector<std::string> argv = {"sh", "-c", "ulimit -f 4 && exec \"$0\" \"$@\"", KIV_BINARY, "audit", "export", "big.jsonl"};
  Result r = run(argv, env(), repo_);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(contains(r.err, "File too large")) << r.err;
  for (const auto& e : fs::directory_iterator(repo_)) EXPECT_FALSE(contains(e.path().filename().string(), "big.jsonl")) << e.path();
}

// What a path names, links not followed: the kind bits of its mode.
mode_t node_kind(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & S_IFMT;
}

// A socket bound at `path`, kept open for the test.
struct BoundSocket {
  explicit BoundSocket(const fs::path& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~BoundSocket() { ::close(fd); }
  int fd;
  bool ok;
};

// Export targets that are no regular file are never replaced by a file: a
// stream the user named is written into, anything else is refused, and a
// write that fails is an error with no success line.
TEST_F(Subcommands, AuditExportWritesIntoStreamsAndNeverReplacesThem) {
  fs::create_directories(audit_path().parent_path());
  fs::copy_file(fixture_path("fixtures/audit_list.jsonl"), audit_path());
  const std::string log = read_file(audit_path());

  // A FIFO with a reader gets the copy, and stays a FIFO.
  ASSERT_EQ(::mkfifo((repo_ / "pipe").c_str(), 0600), 0);
  int reader = ::open((repo_ / "pipe").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  Result piped = kiv({"audit", "export", "pipe"});
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_TRUE(contains(piped.out, "已导出 ")) << piped.out;
  std::string got(log.size() + 1, '\0');
  ssize_t n = ::read(reader, got.data(), got.size());
  ::close(reader);
  EXPECT_EQ(got.substr(0, n > 0 ? static_cast<size_t>(n) : 0), log);
  EXPECT_EQ(node_kind(repo_ / "pipe"), static_cast<mode_t>(S_IFIFO));

  // A device node (the null device, made here so that the system's own is
  // never at stake) is written into and stays a device.
  bool made_null = ::mknod((repo_ / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;

  BoundSocket socket(repo_ / "sock");
  ASSERT_TRUE(socket.ok);
  struct Case {
    std::string path;
    int status;
    std::string err;
    mode_t kind;
  };
  std::vector<Case> cases = {
      {"pipe", 1, "管道「pipe」没有读取方,未写入", S_IFIFO},
      {"/dev/full", 1, "No space left on device", S_IFCHR},
      {"sock", 1, "「sock」不是普通文件、管道或字符设备,拒绝写入", S_IFSOCK},
  };
  if (made_null) cases.push_back({"null", 0, "", S_IFCHR});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result r = kiv({"audit", "export", c.path});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(contains(r.out, "已导出"), c.status == 0) << r.out;
    if (!c.err.empty()) {
      EXPECT_TRUE(contains(r.err, c.err)) << r.err;
    }
    fs::path where = c.path.starts_with("/") ? fs::path(c.path) : repo_ / c.path;
    EXPECT_EQ(node_kind(where), c.kind);
  }

  // With --verifiable the copy must be a file (the manifest goes beside
  // it): a stream, a device or a folder is refused before anything is
  // written.
  fs::create_directory(repo_ / "folder");
  for (const std::string& path : {std::string("pipe"), std::string("/dev/full"), std::string("folder")}) {
    SCOPED_TRACE(path);
    Result v = kiv({"audit", "export", path, "--verifiable"});
    EXPECT_EQ(v.status, 1);
    EXPECT_EQ(v.out, "");
    EXPECT_TRUE(contains(v.err, "--verifiable 只能导出到普通文件或新路径,「" + path + "」不是,拒绝导出")) << v.err;
    EXPECT_FALSE(fs::exists(path + ".manifest.json"));
    EXPECT_FALSE(fs::exists(repo_ / (path + ".manifest.json")));
  }
  // A link that leads nowhere writable: the error names the path.
  fs::create_symlink(repo_ / "missing" / "x.jsonl", repo_ / "dangling.jsonl");
  Result dangling = kiv({"audit", "export", "dangling.jsonl", "--verifiable"});
  EXPECT_EQ(dangling.status, 1);
  EXPECT_TRUE(contains(dangling.err, "「dangling.jsonl」")) << dangling.err;
  EXPECT_TRUE(contains(dangling.err, "No such file or directory")) << dangling.err;

  // The manifest follows the same rule: its failure is an error after the
  // copy's own line, and no line claims it was written.
  BoundSocket manifest_socket(repo_ / "copy.jsonl.manifest.json");
  ASSERT_TRUE(manifest_socket.ok);
  Result r = kiv({"audit", "export", "copy.jsonl", "--verifiable"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "已导出 ")) << r.out;
  EXPECT_FALSE(contains(r.out, "已写出校验清单")) << r.out;
  EXPECT_TRUE(contains(r.err, "不是普通文件、管道或字符设备")) << r.err;
  EXPECT_EQ(node_kind(repo_ / "copy.jsonl.manifest.json"), static_cast<mode_t>(S_IFSOCK));
  EXPECT_EQ(read_file(repo_ / "copy.jsonl"), log);
}

// Records that waited beside the log (their run could not wait for its
// lock) join it at verify. What cannot join yet is told: pending while the
// log is locked (the chain itself still verifies), and with status 1 a side
// file that was changed.
TEST_F(Subcommands, AuditVerifyFoldsSideFilesAndTellsWhatIsLeft) {
  fs::create_directories(audit_path().parent_path());
  std::string side_text;
  std::string prev = "genesis";
  std::vector<std::string> lines;
  for (const char* target : {"ls", "pwd"}) {
    AuditEntry e;
    e.ts = 1700000000;
    e.cwd = "/p";
    e.kind = "bash";
    e.target = target;
    e.decision = "allow";
    e.reason = "r";
    e.tier = "allow";
    e.prev = prev;
    e.hash = audit_entry_hash(e);
    prev = e.hash;
    side_text += audit_record_line(e);
  }
  const fs::path side = audit_path().string() + ".pending-42-0123abcd";
  write_file(side, side_text);
  {
    UniqueFd hold(::open(audit_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::flock(hold.get(), LOCK_EX), 0);
    Result locked = kiv({"audit", "verify"});
    EXPECT_EQ(locked.status, 0) << locked.err;
    EXPECT_EQ(locked.out,
              "✓ 审计链完整:0 条记录,哈希链逐条验证通过。\n"
              "⚠ 另有 2 条记录暂存在 1 个旁文件中,尚未并入审计链(审计日志被另一个进程锁住),稍后再校验。\n");
    EXPECT_TRUE(fs::exists(side));
  }
  Result folded = kiv({"audit", "verify"});
  EXPECT_EQ(folded.status, 0) << folded.err;
  EXPECT_EQ(folded.out, "✓ 审计链完整:2 条记录,哈希链逐条验证通过。\n");
  EXPECT_FALSE(fs::exists(side));
  EXPECT_EQ(lines_of(read_file(audit_path())).size(), 2u);

  std::string changed = side_text;
  changed.replace(changed.find("\"pwd\""), 5, "\"rm!\"");
  write_file(side, changed);
  Result bad = kiv({"audit", "verify"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out,
            "✓ 审计链完整:2 条记录,哈希链逐条验证通过。\n"
            "✗ 1 个旁文件不是完整的记录链(被改动或损坏),未并入审计链。\n");
  EXPECT_EQ(read_file(side), changed);
}

// A record that cannot be written is said once on stderr, in yellow.
TEST_F(Subcommands, AnAuditRecordThatCannotBeWrittenIsReported) {
  fs::create_directories(audit_path().parent_path());
  std::string log;
  while (log.size() < 8192) log += read_file(fixture_path("fixtures/audit_list.jsonl"));
  write_file(audit_path(), log);
  std::vector<std::string> argv = {"sh", "-c", "ulimit -f 4 && exec \"$0\" \"$@\"", KIV_BINARY, "memory", "add",
                                   "记住这个"};
  Result r = run(argv, env(), repo_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "\x1b[33m⚠ 审计记录写入失败(")) << r.err;
  EXPECT_TRUE(contains(r.err, "File too large")) << r.err;
  EXPECT_EQ(read_file(audit_path()), log);
}

}  // namespace
}  // namespace kiv::test
