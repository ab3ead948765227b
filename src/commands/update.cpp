#include "commands/update.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/escape.h"
#include "base/fd.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/temp_folder.h"
#include "base/utf8.h"
#include "base/version.h"
#include "commands/minisign.h"

namespace kiv {

namespace {

using namespace std::chrono_literals;

// The version file and the signature are small; a longer answer is a failed
// fetch.
constexpr size_t kSmallFileLimit = 4096;
// The start-up fetch: curl's own limit, and ours in case curl overruns it.
constexpr std::string_view kHintLimitText = "1.5";
constexpr auto kHintBackstop = 3000ms;

void print(std::FILE* out, std::string_view text) { std::fwrite(text.data(), 1, text.size(), out); }

// curl with its options, the https-only restriction of this build and the
// address last.
std::vector<std::string> curl_args(const UpdateSite& site, std::vector<std::string> options,
                                   const std::string& url) {
  std::vector<std::string> argv{"curl"};
  argv.insert(argv.end(), options.begin(), options.end());
  if (!site.allow_http) {
    for (const char* a : {"--proto", "=https", "--proto-redir", "=https"}) argv.emplace_back(a);
  }
  argv.push_back(url);
  return argv;
}

// Runs curl and collects what it writes, at most kSmallFileLimit bytes: a
// longer answer stops it and counts as a failure, as do a failed start, a
// non-zero exit and running past `deadline`.
std::optional<std::string> fetch_small(std::vector<std::string> argv,
                                       std::optional<std::chrono::milliseconds> deadline) {
  SpawnOptions o;
  o.argv = std::move(argv);
  o.in = Stdio::null;
  o.out = Stdio::pipe;
  o.err = Stdio::null;
  Child child;
  try {
    child = Child::spawn(o);
  } catch (const Error&) {
    return std::nullopt;
  }
  const auto end = deadline ? std::chrono::steady_clock::now() + *deadline
                            : std::chrono::steady_clock::time_point::max();
  std::string text;
  char buf[4096];
  for (;;) {
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;  // the child is killed on drop
      wait_ms = static_cast<int>(left.count());
    }
    pollfd p{child.stdout_fd(), POLLIN, 0};
    int rc = ::poll(&p, 1, wait_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (rc == 0) continue;
    ssize_t n = ::read(child.stdout_fd(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kSmallFileLimit) return std::nullopt;
  }
  child.close_stdout();
  if (!child.wait().success()) return std::nullopt;
  return text;
}

// The answer as shown and compared: UTF-8 (invalid sequences replaced),
// trimmed.
std::string answer_text(const std::string& raw) { return std::string(utf8::trim(utf8::lossy(raw))); }

bool same_version(const std::string& fetched) {
  if (fetched == kProgramVersion) return true;
  auto a = parse_version(fetched);
  auto b = parse_version(kProgramVersion);
  return a && b && *a == *b;
}

// Parses one piece: an optional "+", then ASCII digits, up to 2^64 - 1.
std::optional<uint64_t> parse_piece(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, 10u, &value) ||
        __builtin_add_overflow(value, static_cast<uint64_t>(c - '0'), &value))
      return std::nullopt;
  }
  return value;
}

// Creates an empty owner-only file; false when it cannot.
bool create_private_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  return fd.valid();
}

// How a finished child ended, for a failure reason.
std::string ending(const ExitStatus& status) {
  if (status.exited) return "退出码 " + std::to_string(status.code);
  return "被信号 " + std::to_string(status.signal) + " 终止";
}

// Downloads installer and signature once each, checks the signature and runs
// the installer from the very file that was checked. Returns why the update
// failed, nothing after a successful installation.
std::optional<std::string> download_check_and_run(const UpdateSite& site, const MinisignKey& key,
                                                  std::FILE* out) {
  // A private folder for the installer and its signature, removed with its
  // contents on the way out.
  TempFolder folder(temp_dir(), "kiv-update-");
  if (!folder.ok()) return Error::from_errno(folder.error()).context("无法创建临时目录").full_text();
  const auto installer = folder.path() / "install.sh";
  const auto signature = folder.path() / "install.sh.minisig";
  if (!create_private_file(installer) || !create_private_file(signature)) {
    return "无法在临时目录中创建文件:" + Error::from_errno(errno).full_text();
  }

  SpawnOptions get;
  get.argv = curl_args(site, {"-fsSL", "-o", installer.string()}, site.installer_url());
  get.in = Stdio::null;
  get.out = Stdio::null;
  get.err = Stdio::null;
  try {
    ExitStatus got = run_process(get).status;
    if (!got.success()) return "安装脚本下载失败(curl " + ending(got) + ")";
  } catch (const Error& e) {
    return "安装脚本下载失败:" + e.full_text();
  }
  auto sig = fetch_small(curl_args(site, {"-fsSL", "--max-filesize", std::to_string(kSmallFileLimit)},
                                   site.signature_url()),
                         std::nullopt);
  if (!sig) return "签名文件下载失败";
  std::string script;
  try {
    write_file_atomic(signature, *sig, 0600);
    script = read_file(installer);
  } catch (const Error& e) {
    return "无法读写下载的文件:" + e.full_text();
  }
  if (std::string wrong = minisign_check(key, script, *sig); !wrong.empty())
    return "安装脚本签名校验不通过:" + wrong;

  std::fflush(out);
  std::fflush(stdout);
  SpawnOptions run;
  run.argv = {"/bin/sh", installer.string()};
  run.in = Stdio::inherit;
  run.out = Stdio::inherit;
  run.err = Stdio::inherit;
  Child child = with_context("无法执行安装脚本", [&] { return Child::spawn(run); });
  ExitStatus ran = child.wait();
  if (!ran.success()) return "安装脚本执行失败(" + ending(ran) + ")";
  return std::nullopt;
}

std::string manual_command(const UpdateSite& site) {
  const std::string key = site.public_key.empty() ? "<发布公钥>" : site.public_key;
  return "curl -fsSLO " + site.installer_url() + " && curl -fsSLO " + site.signature_url() +
         " && minisign -Vm install.sh -P " + key + " && sh install.sh";
}

}  // namespace

std::optional<VersionTriple> parse_version(std::string_view text) {
  std::string_view s = utf8::trim(text);
  while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  std::vector<std::string_view> pieces;
  for (;;) {
    size_t dot = s.find('.');
    pieces.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  if (pieces.size() < 2) return std::nullopt;
  auto major = parse_piece(pieces[0]);
  auto minor = parse_piece(pieces[1]);
  auto patch = pieces.size() > 2 ? parse_piece(pieces[2]) : std::optional<uint64_t>(0);
  if (!major || !minor || !patch) return std::nullopt;
  return VersionTriple{*major, *minor, *patch};
}

int run_update(const UpdateSite& site, std::FILE* out) {
  print(out, "当前版本:" + std::string(kProgramVersion) + "\n");
  auto raw = fetch_small(curl_args(site, {"-fsSL", "--max-filesize", std::to_string(kSmallFileLimit)},
                                   site.version_url()),
                         std::nullopt);
  std::string latest = raw ? answer_text(*raw) : std::string();
  if (latest.empty()) {
    print(out, "✗ 无法获取最新版本号(检查网络或 " + site.base + "/stable.txt)\n");
    return 1;
  }
  print(out, "最新版本:" + escape_control_chars(latest) + "\n");
  if (same_version(latest)) {
    print(out, "✓ 已是最新版本。\n");
    return 0;
  }
  print(out, "\n· 发现新版本,开始更新(复用官方安装脚本,会校验 sha256)……\n\n");
  const std::string failed = "✗ 更新失败,可手动执行:" + manual_command(site) + "\n";
  if (site.public_key.empty()) {
    print(out, "· 此构建未内置更新公钥,不会自动运行安装脚本\n");
    print(out, failed);
    return 1;
  }
  auto key = parse_minisign_key(site.public_key);
  std::optional<std::string> why =
      key ? download_check_and_run(site, *key, out) : std::optional<std::string>("内置更新公钥无效");
  if (why) {
    print(out, "· " + escape_control_chars(*why) + "\n");
    print(out, failed);
    return 1;
  }
  return 0;
}

int cmd_update() {
  int status = run_update(built_in_update_site(), stdout);
  std::fflush(stdout);
  return status;
}

void update_hint(const UpdateSite& site, std::FILE* out, const timespec& now) {
  if (std::getenv("KIV_NO_UPDATE_CHECK")) return;
  try {
    const std::filesystem::path stamp = kiv_dir() / ".update-check";
    struct stat st;
    if (::stat(stamp.c_str(), &st) == 0) {
      // The age in whole seconds; a stamp dated in the future lets the check run.
      int64_t seconds = 0;
      if (!__builtin_sub_overflow(static_cast<int64_t>(now.tv_sec), static_cast<int64_t>(st.st_mtim.tv_sec),
                                  &seconds)) {
        if (now.tv_nsec < st.st_mtim.tv_nsec) --seconds;  // a part of a second does not count
        if (seconds >= 0 && seconds <= 86399) return;
      }
    }
    try {
      ensure_private_dir(stamp.parent_path());
      write_file_atomic(stamp, kProgramVersion, 0600);
    } catch (const Error&) {
      // A stamp that cannot be written only means asking again next time.
    }
    auto raw = fetch_small(curl_args(site,
                                     {"-fsSL", "--max-time", std::string(kHintLimitText), "--max-filesize",
                                      std::to_string(kSmallFileLimit)},
                                     site.version_url()),
                           kHintBackstop);
    if (!raw) return;
    std::string latest = answer_text(*raw);
    if (latest.empty()) return;
    auto fetched = parse_version(latest);
    auto own = parse_version(kProgramVersion);
    bool newer = fetched && own ? *fetched > *own : latest != kProgramVersion;
    if (!newer) return;
    print(out, "  \x1b[2m◆ 有新版 " + escape_control_chars(latest) + "(当前 " + std::string(kProgramVersion) +
                   "),跑 `kiv update` 升级\x1b[0m\n");
  } catch (...) {
    // The hint never disturbs the start.
  }
}

void check_update_at_start() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  update_hint(built_in_update_site(), stdout, now);
  std::fflush(stdout);
}

}  // namespace kiv
