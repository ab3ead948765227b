// The update command and the start-up hint against a loopback download site,
// with an installer signed by a key made here.
#include <gtest/gtest.h>
#include <sodium.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "commands/update.h"
#include "support/test_gateway.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using kiv::UpdateSite;
using kiv::VersionTriple;
using kiv::test::EnvGuard;
using kiv::test::Reply;
using kiv::test::TempDir;
using kiv::test::TempHome;
using kiv::test::TestGateway;

// Encodes with libsodium's original base64 alphabet. The encoded length that libsodium computes
// counts a trailing NUL, so the string is sized for it first and cut after. For example, 2 bytes
// give 4 characters plus the NUL, so the buffer is 5 and ends at 4.
std::string b64(const std::vector<unsigned char>& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// A minisign key pair.
struct SigningKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  // Eight random bytes that `public_line` and `sign` write next to the algorithm tag, so a
  // verifier can tell which key a signature claims.
  unsigned char id[8];

  SigningKey() {
    // sodium_init returns 0 on the first call and 1 on later calls, so both pass; a failure
    // returns -1 and must come before key generation.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
    randombytes_buf(id, sizeof id);
  }

  // The base64 line of its "minisign.pub".
  std::string public_line() const {
    // The layout is the two tag bytes, the 8-byte id and the 32-byte public key, 42 bytes in all,
    // which base64 turns into 56 characters.
    std::vector<unsigned char> b{'E', 'd'};
    b.insert(b.end(), id, id + 8);
    b.insert(b.end(), pk, pk + sizeof pk);
    return b64(b);
  }

  // The ".minisig" text for `data`; `algorithm` "ED" hashes first, "Ed" signs
  // the data itself (the legacy form, which is not taken).
  std::string sign(std::string_view data, std::string_view comment = "timestamp:1\tfile:install.sh",
                   std::string_view algorithm = "ED", const unsigned char* claimed_id = nullptr) const {
    unsigned char sig[crypto_sign_BYTES];
    // "ED" signs a 64-byte unkeyed BLAKE2b hash of the data rather than the data itself.
    if (algorithm == "ED") {
      unsigned char hash[64];
      crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                         nullptr, 0);
      crypto_sign_detached(sig, nullptr, hash, sizeof hash, sk);
    } else {
      crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk);
    }
    // The signature line holds 2 algorithm bytes, 8 id bytes and the 64-byte signature, 74 bytes
    // before base64.
    std::vector<unsigned char> line{static_cast<unsigned char>(algorithm[0]),
                                    static_cast<unsigned char>(algorithm[1])};
    // A claimed id lets one key sign under another key's id, so the id check passes and only the
    // signature check can reject it.
    const unsigned char* kid = claimed_id ? claimed_id : id;
    line.insert(line.end(), kid, kid + 8);
    line.insert(line.end(), sig, sig + sizeof sig);
    // The second, global signature covers the line signature followed by the trusted comment.
    // Editing the comment breaks only this one.
    std::vector<unsigned char> global_msg(sig, sig + sizeof sig);
    global_msg.insert(global_msg.end(), comment.begin(), comment.end());
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr, global_msg.data(), global_msg.size(), sk);
    return "untrusted comment: signature from minisign secret key\n" + b64(line) + "\ntrusted comment: " +
           std::string(comment) + "\n" + b64(std::vector<unsigned char>(global, global + sizeof global)) + "\n";
  }
};

// Collects what a FILE* receives.
class Capture {
 public:
  // open_memstream writes the buffer address and length into buf_ and size_. Those fields are
  // declared before file_ and so get their nullptr and 0 first, and the stream's values are not
  // overwritten afterwards.
  Capture() : file_(open_memstream(&buf_, &size_)) {}
  ~Capture() {
    // fclose comes first because closing can still move the buffer; free then releases the final
    // one.
    std::fclose(file_);
    std::free(buf_);
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::FILE* file() { return file_; }
  std::string text() {
    // The buffer and size are only updated on flush, so without this the text could be short.
    std::fflush(file_);
    return std::string(buf_, size_);
  }

 private:
  char* buf_ = nullptr;
  size_t size_ = 0;
  std::FILE* file_;
};

// ------------------------------------------------------------ parse_version

TEST(ParseVersion, FollowsTheFiveSteps) {
  // Used as both the first and third piece, it checks that the exact largest uint64_t is accepted
  // while one more is rejected.
  constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
  struct Case {
    std::string text;
    std::optional<VersionTriple> want;
  };
  // Any number of lowercase leading v's and surrounding blanks are dropped. Two pieces get a third
  // of 0, and anything after the third piece is ignored. Each piece may carry one '+'. An empty
  // piece, an inner blank, a minus, a suffix on the third piece, an uppercase V or a non-ASCII
  // digit gives nullopt.
  const std::vector<Case> cases = {
      {"0.4.1", VersionTriple{0, 4, 1}},
      {"v0.5.0", VersionTriple{0, 5, 0}},
      {"v0.4.1", VersionTriple{0, 4, 1}},
      {"vv1.2", VersionTriple{1, 2, 0}},
      {"0.4", VersionTriple{0, 4, 0}},
      {"  0.4.1\n", VersionTriple{0, 4, 1}},
      {"1.2.3.4", VersionTriple{1, 2, 3}},
      {"1.2.3.x", VersionTriple{1, 2, 3}},  // pieces after the third are ignored
      {"+1.2.3", VersionTriple{1, 2, 3}},
      {"1.+2.+3", VersionTriple{1, 2, 3}},
      {"18446744073709551615.0.18446744073709551615", VersionTriple{max, 0, max}},
      {"0.4.1-beta", std::nullopt},
      {"1.2.", std::nullopt},
      {"-1.2.3", std::nullopt},
      {"18446744073709551616.0.0", std::nullopt},
      {"1.18446744073709551616", std::nullopt},
      {"1", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"V1.2.3", std::nullopt},
      {"1..3", std::nullopt},
      {"+.1.2", std::nullopt},
      {"1.2. 3", std::nullopt},
      {"1. 2", std::nullopt},
      {"１.2.3", std::nullopt},  // a full-width digit
  };
  // The input is printed in quotes so that failing blank-only or whitespace cases stay visible.
  for (const auto& c : cases) EXPECT_EQ(kiv::parse_version(c.text), c.want) << '"' << c.text << '"';
}

// ------------------------------------------------------------ update

class UpdateTest : public ::testing::Test {
 protected:
  // tmp_ is declared before tmp_guard_, so the directory exists when TMPDIR is pointed at it. The
  // update's working folders then land where leftovers() can count them.
  UpdateTest() : tmp_guard_("TMPDIR", tmp_.path().string()) {
    site_.public_key = key_.public_line();
    // The loopback gateway serves plain http.
    site_.allow_http = true;
    marker_ = work_ / "marker";
    // The installer records its folder's mode, its own mode and its own path into marker_. Tests
    // can then check where and how it ran.
    script_ = "#!/bin/sh\nprintf '%s %s %s\\n' \"$(stat -c %a \"$(dirname \"$0\")\")\" \"$(stat -c %a \"$0\")\" \"$0\" > '" +
              marker_.string() + "'\n";
  }

  // A fresh download site serving these files (none: 404).
  TestGateway& serve(std::optional<std::string> version, std::optional<std::string> installer = std::nullopt,
                     std::optional<std::string> signature = std::nullopt) {
    // Each call replaces the previous gateway, and with it the request counts. site_.base follows
    // the new origin.
    gw_ = std::make_unique<TestGateway>();
    site_.base = gw_->origin() + "/dl";
    auto file = [](const std::optional<std::string>& body) {
      return body ? Reply::plain(*body) : Reply::plain("not found", 404);
    };
    gw_->route("GET", "/dl/stable.txt", file(version));
    gw_->route("GET", "/dl/install.sh", file(installer));
    gw_->route("GET", "/dl/install.sh.minisig", file(signature));
    return *gw_;
  }

  // run_update writes to the memory stream, so all of its output can be compared exactly.
  int update(std::string& out) {
    Capture c;
    int status = kiv::run_update(site_, c.file());
    out = c.text();
    return status;
  }

  // The update folders left in the temporary directory.
  size_t leftovers() const {
    // After every run this must be 0, which means the update removes its kiv-update- folder
    // whether it succeeds or fails.
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(tmp_.path()))
      n += e.path().filename().string().starts_with("kiv-update-") ? 1 : 0;
    return n;
  }

  // The manual-steps line printed after any failure once a new version is found. It embeds the key
  // as given, and a keyless build passes a placeholder.
  std::string failure_line(const std::string& key) const {
    return "✗ 更新失败,可手动执行:curl -fsSLO " + site_.base + "/install.sh && curl -fsSLO " + site_.base +
           "/install.sh.minisig && minisign -Vm install.sh -P " + key + " && sh install.sh\n";
  }

  static constexpr std::string_view kFound = "\n· 发现新版本,开始更新(复用官方安装脚本,会校验 sha256)……\n\n";

  std::unique_ptr<TestGateway> gw_;
  SigningKey key_;
  TempDir tmp_;
  EnvGuard tmp_guard_;
  TempDir work_;
  UpdateSite site_;
  fs::path marker_;
  std::string script_;
};

TEST_F(UpdateTest, EqualVersionIsUpToDateAndFetchesNoInstaller) {
  for (std::string published : {"0.4.1\n", "v0.4.1", " 0.4.1 \r\n", "0.4.1.0"}) {
    TestGateway& gw = serve(published, script_, key_.sign(script_));
    std::string out;
    EXPECT_EQ(update(out), 0) << published;
    // The line shows the published text trimmed, not the parsed triple, so "v0.4.1" keeps its v.
    EXPECT_EQ(out, "当前版本:0.4.1\n最新版本:" + std::string(kiv::utf8::trim(published)) + "\n✓ 已是最新版本。\n");
    EXPECT_EQ(gw.requests_for("/dl/stable.txt"), 1u);
    EXPECT_EQ(gw.requests_for("/dl/install.sh"), 0u);
    EXPECT_EQ(gw.requests_for("/dl/install.sh.minisig"), 0u);
  }
  EXPECT_FALSE(fs::exists(marker_));
}

// Any version that differs from 0.4.1, older as well as newer, runs the installer.
TEST_F(UpdateTest, NewerVersionRunsTheVerifiedInstallerFromAPrivateFolder) {
  // An older published version is installed as well.
  for (std::string published : {"0.5.0", "0.3.9"}) {
    // Removing the marker makes each iteration prove that it ran the installer itself.
    fs::remove(marker_);
    TestGateway& gw = serve(published + "\n", script_, key_.sign(script_));
    std::string out;
    EXPECT_EQ(update(out), 0) << out;
    EXPECT_EQ(out, "当前版本:0.4.1\n最新版本:" + published + "\n" + std::string(kFound));
    ASSERT_TRUE(fs::exists(marker_)) << out;
    std::string marker = kiv::test::read_file(marker_);
    // "700 600" means the folder is private to the user and the script is not executable; the path
    // shows the folder was made under TMPDIR.
    EXPECT_TRUE(marker.starts_with("700 600 " + tmp_.path().string() + "/kiv-update-")) << marker;
    EXPECT_TRUE(marker.ends_with("/install.sh\n")) << marker;
    EXPECT_EQ(gw.requests_for("/dl/install.sh"), 1u);
    EXPECT_EQ(gw.requests_for("/dl/install.sh.minisig"), 1u);
    EXPECT_EQ(leftovers(), 0u);
  }
}

TEST_F(UpdateTest, AnInstallerThatFailsIsReported) {
  std::string script = "exit 3\n";
  serve("0.5.0", script, key_.sign(script));
  std::string out;
  EXPECT_EQ(update(out), 1);
  // The installer's exit code 3 is reported, and the command itself returns 1.
  EXPECT_TRUE(out.ends_with(std::string(kFound) + "· 安装脚本执行失败(退出码 3)\n" + failure_line(site_.public_key)))
      << out;
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(UpdateTest, ATemporaryFolderThatCannotBeMadeIsReported) {
  // With TMPDIR pointing at a regular file, making the folder fails. That happens before any
  // installer request, as the zero count below shows.
  kiv::test::write_file(work_ / "not-a-folder", "");
  EnvGuard tmp("TMPDIR", (work_ / "not-a-folder").string());
  TestGateway& gw = serve("0.5.0", script_, key_.sign(script_));
  std::string out;
  EXPECT_EQ(update(out), 1);
  EXPECT_TRUE(out.starts_with("当前版本:0.4.1\n最新版本:0.5.0\n" + std::string(kFound) + "· 无法创建临时目录"))
      << out;
  EXPECT_TRUE(out.ends_with(failure_line(site_.public_key))) << out;
  EXPECT_EQ(gw.requests_for("/dl/install.sh"), 0u);
}

TEST_F(UpdateTest, NothingRunsUnlessTheSignatureHolds) {
  SigningKey other;
  unsigned char other_id[8];
  // other_id is a copy of key_'s id, so the "another key claiming our id" case gets past the id
  // check.
  std::copy(std::begin(key_.id), std::end(key_.id), other_id);
  std::string good = key_.sign(script_);
  std::string bad_comment = good;
  // 11 is the length of "timestamp:1". The line signature stays valid and only the global one
  // breaks.
  bad_comment.replace(bad_comment.find("timestamp:1"), 11, "timestamp:2");
  struct Case {
    const char* name;
    std::optional<std::string> installer;
    std::optional<std::string> signature;
    std::string why;
  };
  const std::string mismatch = "安装脚本签名校验不通过:";
  // A missing installer surfaces as curl's exit code 22, its -f result for an HTTP error. An
  // oversized signature is treated like a failed download, not a bad format.
  const std::vector<Case> cases = {
      {"tampered installer", script_ + "echo more\n", good, mismatch + "签名不符"},
      {"missing signature", script_, std::nullopt, "签名文件下载失败"},
      {"missing installer", std::nullopt, good, "安装脚本下载失败(curl 退出码 22)"},
      {"another key", script_, other.sign(script_), mismatch + "签名不是用内置公钥签的"},
      {"another key claiming our id", script_, other.sign(script_, "timestamp:1\tfile:install.sh", "ED", other_id),
       mismatch + "签名不符"},
      {"altered trusted comment", script_, bad_comment, mismatch + "可信注释的签名不符"},
      {"legacy algorithm", script_, key_.sign(script_, "timestamp:1\tfile:install.sh", "Ed"),
       mismatch + "签名算法不受支持"},
      {"garbage signature", script_, "untrusted comment: x\nnot base64\ntrusted comment: y\nzz\n",
       mismatch + "签名文件格式不对"},
      {"empty signature", script_, "", mismatch + "签名文件格式不对"},
      {"oversized signature", script_, good + std::string(5000, '#'), "签名文件下载失败"},
  };
  for (const auto& c : cases) {
    serve("0.5.0", c.installer, c.signature);
    std::string out;
    EXPECT_EQ(update(out), 1) << c.name;
    EXPECT_EQ(out, "当前版本:0.4.1\n最新版本:0.5.0\n" + std::string(kFound) + "· " + c.why + "\n" +
                       failure_line(site_.public_key))
        << c.name;
    EXPECT_FALSE(fs::exists(marker_)) << c.name;
    // Only an upper bound is checked, since some cases stop before the installer is fetched.
    EXPECT_LE(gw_->requests_for("/dl/install.sh"), 1u) << c.name;
    EXPECT_EQ(leftovers(), 0u) << c.name;
  }
}

TEST_F(UpdateTest, AKeylessBuildNeverDownloadsTheInstaller) {
  // With no built-in key, the installer is never fetched, and the failure line shows a placeholder
  // instead of a key.
  site_.public_key.clear();
  TestGateway& gw = serve("0.5.0", script_, key_.sign(script_));
  std::string out;
  EXPECT_EQ(update(out), 1);
  EXPECT_EQ(out, "当前版本:0.4.1\n最新版本:0.5.0\n" + std::string(kFound) +
                     "· 此构建未内置更新公钥,不会自动运行安装脚本\n" + failure_line("<发布公钥>"));
  EXPECT_EQ(gw.requests_for("/dl/install.sh"), 0u);
  EXPECT_FALSE(fs::exists(marker_));
}

// Text that is blank after trimming, 5000 digits long, or missing (404) fails before kFound, and
// no installer is requested.
TEST_F(UpdateTest, UnusableVersionAnswersFail) {
  struct Case {
    const char* name;
    std::optional<std::string> version;
  };
  const std::vector<Case> cases = {
      {"whitespace only", " \n\t\r\n"},
      {"over-long", std::string(5000, '9')},
      {"missing", std::nullopt},
  };
  for (const auto& c : cases) {
    TestGateway& gw = serve(c.version, script_, key_.sign(script_));
    std::string out;
    EXPECT_EQ(update(out), 1) << c.name;
    EXPECT_EQ(out, "当前版本:0.4.1\n✗ 无法获取最新版本号(检查网络或 " + site_.base + "/stable.txt)\n") << c.name;
    EXPECT_EQ(gw.requests_for("/dl/install.sh"), 0u) << c.name;
  }
}

TEST_F(UpdateTest, AnHttpsOnlyBuildRefusesAPlainAddress) {
  TestGateway& gw = serve("0.5.0", script_, key_.sign(script_));
  // This is set after serve, and the zero request count shows the plain address is refused before
  // anything is sent.
  site_.allow_http = false;
  std::string out;
  EXPECT_EQ(update(out), 1);
  EXPECT_EQ(out, "当前版本:0.4.1\n✗ 无法获取最新版本号(检查网络或 " + site_.base + "/stable.txt)\n");
  EXPECT_EQ(gw.request_count(), 0u);
}

TEST_F(UpdateTest, TheVersionTextIsShownEscaped) {
  // Clearing the key keeps the run from fetching an installer, so only the version text is tested.
  site_.public_key.clear();
  serve("1.0.0\x1b]0;owned\x07\x1b[2J");
  std::string out;
  EXPECT_EQ(update(out), 1);
  // Control bytes appear as \xNN escapes, and no raw ESC reaches the output.
  EXPECT_NE(out.find("最新版本:1.0.0\\x1b]0;owned\\x07\\x1b[2J\n"), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

// ------------------------------------------------------------ start-up hint

class HintTest : public ::testing::Test {
 protected:
  // The switch variable is unset for each test because any value turns the check off. now_ is read
  // once and passed to update_hint, so stamp ages are measured from the same instant.
  HintTest() : switch_guard_("KIV_NO_UPDATE_CHECK", std::nullopt) {
    site_.allow_http = true;
    ::clock_gettime(CLOCK_REALTIME, &now_);
  }

  TestGateway& serve(Reply version) {
    gw_ = std::make_unique<TestGateway>();
    site_.base = gw_->origin() + "/dl";
    gw_->route("GET", "/dl/stable.txt", std::move(version));
    return *gw_;
  }

  std::string hint() {
    Capture c;
    kiv::update_hint(site_, c.file(), now_);
    return c.text();
  }

  static fs::path stamp(const TempHome& home) { return home.kiv_dir() / ".update-check"; }

  // Only the file's modification time sets its age. utimensat sets the access time and
  // modification time to the same value.
  void write_stamp(const TempHome& home, timespec when) {
    fs::create_directories(home.kiv_dir());
    kiv::test::write_file(stamp(home), "0.4.1");
    timespec times[2] = {when, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, stamp(home).c_str(), times, 0), 0);
  }

  // A negative s gives a time in the future.
  timespec seconds_ago(int64_t s) const { return timespec{now_.tv_sec - s, now_.tv_nsec}; }

  EnvGuard switch_guard_;
  std::unique_ptr<TestGateway> gw_;
  UpdateSite site_;
  timespec now_{};
};

TEST_F(HintTest, TheStampDecidesWhetherToAsk) {
  struct Case {
    const char* name;
    std::optional<int64_t> age;  // none: no stamp
    bool asks;
  };
  // A request is made when there is no stamp, when the stamp is 86400 s old or more, or when it
  // lies in the future. 86399 s still counts as fresh.
  const std::vector<Case> cases = {
      {"no stamp", std::nullopt, true},  {"fresh", 0, false},
      {"86399 s", 86399, false},         {"86400 s", 86400, true},
      {"in the future", -3600, true},    {"long ago", 400 * 86400, true},
  };
  for (const auto& c : cases) {
    TempHome home;
    TestGateway& gw = serve(Reply::plain("0.4.1"));
    if (c.age) write_stamp(home, seconds_ago(*c.age));
    // The served version equals the current one, so nothing is printed either way.
    EXPECT_EQ(hint(), "") << c.name;
    EXPECT_EQ(gw.request_count(), c.asks ? 1u : 0u) << c.name;
    if (c.asks) {
      struct stat st;
      ASSERT_EQ(::stat(stamp(home).c_str(), &st), 0) << c.name;
      // A check that does ask rewrites the stamp at now_ or later and with mode 0600.
      EXPECT_GE(st.st_mtim.tv_sec, now_.tv_sec) << c.name;
      EXPECT_EQ(kiv::test::read_file(stamp(home)), "0.4.1") << c.name;
      EXPECT_EQ(kiv::test::file_mode(stamp(home)), 0600u) << c.name;
      // Only when the hint created the directory itself can its mode show the 0700 it uses.
      if (!c.age) {
        EXPECT_EQ(kiv::test::file_mode(home.kiv_dir()), 0700u) << c.name;
      }
    }
  }
}

TEST_F(HintTest, TheSwitchTurnsItOffEvenWhenEmpty) {
  // An empty value counts as set: no request is made and no stamp is written.
  for (const char* value : {"", "1"}) {
    TempHome home;
    EnvGuard off("KIV_NO_UPDATE_CHECK", value);
    TestGateway& gw = serve(Reply::plain("9.9.9"));
    EXPECT_EQ(hint(), "");
    EXPECT_EQ(gw.request_count(), 0u);
    EXPECT_FALSE(fs::exists(stamp(home)));
  }
}

TEST_F(HintTest, AnswersDecideAsVersionsOrTexts) {
  auto line = [](std::string_view shown) {
    return "  \x1b[2m◆ 有新版 " + std::string(shown) + "(当前 0.4.1),跑 `kiv update` 升级\x1b[0m\n";
  };
  struct Case {
    Reply answer;
    std::string want;
  };
  // Text that parses is compared as a version, and only a newer one is shown. Unparsable text that
  // is not blank is shown as published, with escapes. Blank, over-long and 404 answers stay
  // silent.
  const std::vector<Case> cases = {
      {Reply::plain("v0.5.0\n"), line("v0.5.0")},
      {Reply::plain("0.4.2"), line("0.4.2")},
      {Reply::plain("0.4"), ""},
      {Reply::plain("0.3.9"), ""},
      {Reply::plain(" 0.4.1\n"), ""},
      {Reply::plain("v0.4.1"), ""},
      {Reply::plain("0.4.1-beta"), line("0.4.1-beta")},
      {Reply::plain("1.2."), line("1.2.")},
      {Reply::plain("0.5.0.7"), line("0.5.0.7")},
      {Reply::plain("  \n"), ""},
      {Reply::plain("0.5.0\x1b[2J\x07"), line("0.5.0\\x1b[2J\\x07")},
      {Reply::plain(std::string(5000, '9')), ""},
      {Reply::plain("1.0.0", 404), ""},
  };
  for (const auto& c : cases) {
    TempHome home;
    TestGateway& gw = serve(c.answer);
    // The trace shows only the first 40 bytes so the 5000-digit case stays short.
    EXPECT_EQ(hint(), c.want) << c.answer.body.substr(0, 40);
    EXPECT_EQ(gw.request_count(), 1u);
  }
}

TEST_F(HintTest, ASlowSiteCostsOnlyTheTimeLimit) {
  TempHome home;
  Reply slow = Reply::plain("9.9.9");
  // The 10-second delay before the headers leaves the hint silent, yet the stamp is still written.
  slow.delay_before_head = std::chrono::seconds(10);
  TestGateway& gw = serve(slow);
  EXPECT_EQ(hint(), "");
  EXPECT_EQ(gw.request_count(), 1u);
  EXPECT_TRUE(fs::exists(stamp(home)));
}

}  // namespace
