// The speech engine: which one the program talks to, starting one from an
// installation of the voice-input app, telling when it is ready, and the
// recognition terms sent with every transcription.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

class VoiceEngine;

// The client of one engine: its base URL (never ending in "/"). Every
// request makes its own connection with its own time limit.
struct SttClient {
  std::string base_url;
};

SttClient stt_client_new(std::string base_url);

// An engine process this program started. Dropping it sends SIGKILL and
// reaps the process.
class EngineProcess {
 public:
  EngineProcess() = default;
  explicit EngineProcess(pid_t pid) : pid_(pid) {}
  EngineProcess(EngineProcess&& other) noexcept;
  EngineProcess& operator=(EngineProcess&& other) noexcept;
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;
  ~EngineProcess();

  pid_t pid() const { return pid_; }
  // Reaps the process when it has ended: its end as a text ("退出码 3",
  // "被信号 9 终止"), or nothing while it runs.
  std::optional<std::string> ended();
  // Kills and reaps the process (nothing once reaped).
  void kill();

 private:
  pid_t pid_ = -1;
};

// Settings of connect_voice_engine; tests shorten the waits and move the
// default endpoint.
struct EngineOptions {
  std::string default_endpoint = "http://127.0.0.1:8765";
  uint16_t own_port = 18765;
  int max_probes = 120;
  std::chrono::milliseconds pause{500};
  std::chrono::milliseconds probe_timeout{1500};
};

// The hosts every engine request reaches without a proxy.
inline constexpr const char* kLoopbackNoProxy = "127.0.0.1,localhost,::1";

// The no-proxy list of an engine request: the loopback hosts and the
// entries of the user's no_proxy (else NO_PROXY); "*" alone when the user's
// list is "*".
std::string voice_no_proxy();

// GET "{base_url}/health" within `timeout`: true on a 2xx status. Never
// fails.
bool voice_engine_health(const SttClient& client,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(1500));

// The voice data folder: on Linux "$XDG_DATA_HOME/kiv" when that variable
// holds an absolute path, else "~/.local/share/kiv"; nothing without a home
// directory. It holds the "engine" installations and "terms.txt".
std::optional<std::filesystem::path> voice_data_dir();

// The installation to start: of the "engine-*" directories holding a
// regular file "bin/llama-server", the greatest name in byte order.
std::optional<std::filesystem::path> find_speech_engine();

// Starts "bin/llama-server" of `installation` listening at 127.0.0.1:`port`
// (no shell; stdin inherited, stdout and stderr to the null device; on Linux
// the process is killed when this program dies). Throws Error
// "启动 llama-server 失败" with the system's reason.
EngineProcess spawn_speech_engine(const std::filesystem::path& installation, uint16_t port = 18765);

// The terms of "terms.txt": lines trimmed, blank and "#" lines dropped,
// joined by one space. Empty when missing, unreadable or not UTF-8.
std::string load_voice_terms();

// Reaches the configured endpoint, else one at the default endpoint, else
// starts the newest installation and waits until it is ready. Throws Error.
VoiceEngine connect_voice_engine(const std::optional<std::string>& endpoint,
                                 const EngineOptions& options = {});

// The host of a URL ("" when it has none), without brackets for IPv6.
std::string url_host(std::string_view url);
// Whether the host is this machine: 127.0.0.0/8, ::1 or localhost.
bool is_loopback_host(std::string_view host);

}  // namespace kiv
