/*
 * Decides which speech engine the program talks to and manages one it starts itself.
 * connect_voice_engine tries a configured endpoint, then the default endpoint. Only after that
 * does it pick the newest local installation, check that its port is free, spawn llama-server and
 * poll /health. While polling it also confirms through EngineProcess::ended that the process still
 * runs. EngineProcess owns the child's pid: dropping or move-assigning it kills and reaps the
 * child, and ended reaps without blocking.
 */
#include "voice/engine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/escape.h"
#include "base/fd.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/utf8.h"
#include "gateway/http.h"
#include "voice/voice.h"

#ifndef KIV_VOICE_APP_SITE
#define KIV_VOICE_APP_SITE "voice.kiv.example"
#endif

namespace kiv {

namespace {

// 1 MiB, that is 1,048,576 bytes.
constexpr size_t kTermsFileLimit = size_t{1} << 20;

std::string exit_text(int status) {
  if (WIFEXITED(status)) return "llama-server 已退出,退出码 " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "llama-server 被信号 " + std::to_string(WTERMSIG(status)) + " 终止";
  return "llama-server 已结束";
}

// Whether something accepts connections at 127.0.0.1:`port`.
bool port_in_use(uint16_t port) {
  // A socket that cannot be created reports the port as free. UniqueFd closes the socket on every
  // return.
  UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = sock.get();
  if (fd < 0) return false;
  // A one-second send timeout on the probe socket.
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // connect is retried on EINTR. Any other failure, such as a refused connection, counts as free.
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

}  // namespace

// ------------------------------------------------------------ client

SttClient stt_client_new(std::string base_url) { return SttClient{std::move(base_url)}; }

std::string voice_no_proxy() {
  std::optional<std::string_view> own = env_value("no_proxy");
  if (!own) own = env_value("NO_PROXY");
  std::string list = kLoopbackNoProxy;
  if (!own) return list;
  std::string_view entries = utf8::trim(*own);
  if (entries == "*") return "*";
  if (!entries.empty()) list += "," + std::string(entries);
  return list;
}

// Any exception from building or sending the request counts as not ready, and so does a 3xx
// status.
bool voice_engine_health(const SttClient& client, std::chrono::milliseconds timeout) {
  try {
    HttpRequest request;
    request.url = client.base_url + "/health";
    request.timeout = timeout;
    request.no_proxy = voice_no_proxy();
    request.head_only = true;
    HttpResponse response = http_request(request);
    return response.status >= 200 && response.status <= 299;
  } catch (...) {
    return false;
  }
}

// ------------------------------------------------------------ process

EngineProcess::EngineProcess(EngineProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

// The process held here is killed before another is taken over. Self-assignment changes nothing.
EngineProcess& EngineProcess::operator=(EngineProcess&& other) noexcept {
  if (this != &other) {
    kill();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

EngineProcess::~EngineProcess() { kill(); }

// A pid of zero or below means nothing to kill. waitpid is retried on EINTR so the killed child is
// reaped.
void EngineProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

// Also reports an end when no process is held. If waitpid fails with anything but EINTR, the pid
// is forgotten and the process counts as ended.
std::optional<std::string> EngineProcess::ended() {
  if (pid_ <= 0) return std::string("llama-server 已结束");
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid_, &status, WNOHANG);
  } while (rc < 0 && errno == EINTR);
  if (rc == 0) return std::nullopt;
  pid_ = -1;
  if (rc < 0) return std::string("llama-server 已结束");
  return exit_text(status);
}

EngineProcess spawn_speech_engine(const std::filesystem::path& installation, uint16_t port) {
  const std::string program = (installation / "bin" / "llama-server").string();
  std::vector<std::string> args = {program,
                                   "-m",
                                   (installation / "models" / "qwen3-asr.gguf").string(),
                                   "--mmproj",
                                   (installation / "models" / "mmproj.gguf").string(),
                                   "--host",
                                   "127.0.0.1",
                                   "--port",
                                   std::to_string(port),
                                   "-c",
                                   "4096",
                                   "--parallel",
                                   "1"};
  SpawnOptions options;
  options.argv = std::move(args);
  options.out = Stdio::null;
  options.err = Stdio::null;
  // The server never outlives kiv, however kiv ends.
  options.parent_death_signal = SIGKILL;
  Child child;
  try {
    child = Child::spawn(options);
  } catch (Error& e) {
    // The spawn error keeps its own reason under the added context.
    throw std::move(e).context("启动 llama-server 失败");
  }
  // From here the process is waited for and ended by its EngineProcess.
  child.detach();
  // The pid passes to the EngineProcess, whose destructor kills the server if the caller's setup
  // throws.
  return EngineProcess(child.pid());
}

// ------------------------------------------------------------ files

std::optional<std::filesystem::path> voice_data_dir() {
#ifdef __APPLE__
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / "Library" / "Application Support" / "VELLOW";
#else
  // A relative XDG_DATA_HOME such as "data" is ignored, and the home fallback is used.
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return std::filesystem::path(xdg) / "kiv";
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share" / "kiv";
#endif
}

// Names compare bytewise, so "engine-2" beats "engine-10" because '2' sorts after '1'.
std::optional<std::filesystem::path> find_speech_engine() {
  auto data = voice_data_dir();
  if (!data) return std::nullopt;
  std::error_code ec;
  std::filesystem::directory_iterator it(*data / "engine", ec);
  if (ec) return std::nullopt;
  std::vector<std::filesystem::path> kept;
  // An iteration error ends the scan but keeps the directories already found.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path& path = it->path();
    std::error_code e;
    // A path whose type cannot be read is skipped.
    if (!std::filesystem::is_directory(path, e)) continue;
    if (path.filename().string().rfind("engine-", 0) != 0) continue;
    if (!std::filesystem::is_regular_file(path / "bin" / "llama-server", e)) continue;
    kept.push_back(path);
  }
  if (kept.empty()) return std::nullopt;
  return *std::max_element(kept.begin(), kept.end(),
                           [](const auto& a, const auto& b) { return a.native() < b.native(); });
}

std::string load_voice_terms() {
  auto data = voice_data_dir();
  if (!data) return {};
  std::ifstream in(*data / "terms.txt", std::ios::binary);
  if (!in) return {};
  // One byte past the limit is read, so an oversized file shows as gcount above the limit and is
  // rejected whole.
  std::string text(kTermsFileLimit + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return {};
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kTermsFileLimit || !utf8::is_valid(text)) return {};
  std::string out;
  size_t start = 0;
  // The segment after the last newline is handled too. Example: "a\r\n# x\n  b \n" gives "a b".
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = utf8::trim(line);
    if (!line.empty() && line.front() != '#') {
      if (!out.empty()) out += ' ';
      out += line;
    }
    start = end + 1;
  }
  return out;
}

// ------------------------------------------------------------ hosts

std::string url_host(std::string_view url) {
  size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = rest.rfind('@');
  if (at != std::string_view::npos) rest = rest.substr(at + 1);
  // Without a closing bracket, the rest after "[" is returned.
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    return std::string(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  // Drops the port. A host with no colon is returned whole.
  return std::string(rest.substr(0, rest.find(':')));
}

bool is_loopback_host(std::string_view host) {
  std::string h = utf8::ascii_lower(host);
  // Example: "LOCALHOST." becomes "localhost".
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h == "localhost" || h == "::1") return true;
  in_addr v4{};
  // Any dotted IPv4 address whose first byte is 127 counts as loopback.
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// ------------------------------------------------------------ connect

VoiceEngine connect_voice_engine(const std::optional<std::string>& endpoint, const EngineOptions& options) {
  // The terms are read before any probe, even when the connection later fails.
  std::string terms = load_voice_terms();

  if (endpoint) {
    std::string base = *endpoint;
    while (!base.empty() && base.back() == '/') base.pop_back();
    SttClient client = stt_client_new(std::move(base));
    if (voice_engine_health(client, options.probe_timeout))
      return VoiceEngine(std::move(client), EngineProcess(), std::move(terms));
    // A configured endpoint that does not answer is an error, with no fallback to the default or a
    // local engine.
    throw Error("配置的语音端点 " + escape_control_chars(*endpoint) + " 无法连通");
  }

  {
    // Probed once, with no retries.
    SttClient client = stt_client_new(options.default_endpoint);
    if (voice_engine_health(client, options.probe_timeout))
      return VoiceEngine(std::move(client), EngineProcess(), std::move(terms));
  }

  std::optional<std::filesystem::path> installation = find_speech_engine();
  if (!installation)
    throw Error(std::string("未找到本地语音引擎。安装维洛语音输入(") + KIV_VOICE_APP_SITE +
                ")后即可共享其引擎,或在 ~/.kiv/config.toml 配置 [voice] endpoint。");

  // Whatever already listens at our port would answer the probes and get
  // every recording while our engine fails to bind.
  const std::string address = "127.0.0.1:" + std::to_string(options.own_port);
  // Checked before spawning, so a foreign listener never receives recordings.
  if (port_in_use(options.own_port))
    throw Error(address + " 已被占用").context("启动 llama-server 失败");

  EngineProcess process = spawn_speech_engine(*installation, options.own_port);
  SttClient client = stt_client_new("http://" + address);
  // Each round probes first and then checks that the process is alive, so a probe answered just
  // before the process ended is rejected. At most max_probes rounds run. A throw destroys the
  // process, which kills it.
  for (int probes = 0;; ++probes) {
    if (probes >= options.max_probes) throw Error("语音引擎启动超时(60s)");  // the process is killed
    bool ready = voice_engine_health(client, options.probe_timeout);
    // Only our own live engine is taken: an answer after it ended came from
    // someone else.
    if (std::optional<std::string> end = process.ended())
      throw Error(*end).context("启动 llama-server 失败");
    // Ownership of the process moves into the VoiceEngine, which keeps the server running.
    if (ready) return VoiceEngine(std::move(client), std::move(process), std::move(terms));
    std::this_thread::sleep_for(options.pause);
  }
}

}  // namespace kiv
