// Starting the speech engine from an installation, with a fake llama-server
// on the fixed port 127.0.0.1:18765. These tests share that port and hold a
// CTest resource lock.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "support/test_gateway.h"
#include "support/test_support.h"
#include "voice/voice.h"

namespace kiv {
namespace {

using test::error_text;

namespace fs = std::filesystem;
using test::EnvGuard;

// Waits for the process to be gone; the bound only turns a hang into a
// failure well within CTest's limit.
bool wait_gone(pid_t pid) {
  for (int i = 0; i < 12000; ++i) {
    if (test::process_ended(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The complete lines of a file: a last line without its line feed is still
// being written.
std::vector<std::string> complete_lines(const fs::path& path) {
  std::string text;
  try {
    text = test::read_file(path);
  } catch (...) {
    return {};
  }
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

struct Installations {
  test::TempDir data;
  EnvGuard xdg{"XDG_DATA_HOME", data.path().string()};
  fs::path record = data / "record.jsonl";
  EnvGuard record_env{"FAKE_LLAMA_RECORD", record.string()};
  fs::path engines = data / "kiv" / "engine";

  fs::path add(const std::string& name) {
    fs::path dir = engines / name;
    fs::create_directories(dir / "bin");
    fs::create_symlink(KIV_FAKE_LLAMA_SERVER, dir / "bin" / "llama-server");
    return dir;
  }

  // The fake engine's complete records; one it was killed while writing is
  // not among them.
  std::vector<nlohmann::json> records() const {
    std::vector<nlohmann::json> out;
    for (const std::string& line : complete_lines(record)) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  // Short pauses between probes, and as many probes as two minutes take: an
  // engine that starts slowly on a loaded machine is still waited for.
  static EngineOptions options() {
    EngineOptions o;
    o.default_endpoint = "http://127.0.0.1:1";
    o.pause = std::chrono::milliseconds(50);
    o.max_probes = 2400;
    return o;
  }
};

TEST(SpeechEngine, StartsTheGreatestInstallationAndEndsItOnDrop) {
  Installations inst;
  inst.add("engine-1.10");
  fs::path chosen = inst.add("engine-1.2");
  fs::create_directories(inst.engines / "engine-9" / "models");           // no program
  fs::create_directories(inst.engines / "engine-8" / "bin" / "llama-server");  // a directory
  test::write_file(inst.engines / "engine-7", "a plain file");
  fs::create_directories(inst.engines / "other-9" / "bin");
  fs::create_symlink(KIV_FAKE_LLAMA_SERVER, inst.engines / "other-9" / "bin" / "llama-server");
  EXPECT_EQ(find_speech_engine(), chosen);

  std::optional<VoiceEngine> slot;
  slot.emplace(connect_voice_engine(std::nullopt, Installations::options()));
  EXPECT_EQ(slot->client().base_url, "http://127.0.0.1:18765");
  const pid_t pid = slot->child();
  ASSERT_GT(pid, 0);

  auto records = inst.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["pid"], pid);
  const std::string d = chosen.string();
  EXPECT_EQ(records[0]["argv"], nlohmann::json({d + "/bin/llama-server", "-m", d + "/models/qwen3-asr.gguf",
                                                "--mmproj", d + "/models/mmproj.gguf", "--host", "127.0.0.1",
                                                "--port", "18765", "-c", "4096", "--parallel", "1"}));
  EXPECT_EQ(::kill(pid, 0), 0);

  slot.reset();
  // Killed and reaped: not even a zombie of ours remains.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(SpeechEngine, DefaultEndpointAnsweringStartsNothing) {
  Installations inst;
  inst.add("engine-1");
  test::TestGateway gw;
  gw.enqueue(test::Reply::error(200, "{}"));
  EngineOptions o = Installations::options();
  o.default_endpoint = gw.origin();
  VoiceEngine engine = connect_voice_engine(std::nullopt, o);
  EXPECT_EQ(engine.child(), -1);
  EXPECT_EQ(engine.client().base_url, gw.origin());
  EXPECT_TRUE(inst.records().empty());
}

TEST(SpeechEngine, EngineThatExitsFailsAtOnce) {
  Installations inst;
  inst.add("engine-1");
  EnvGuard mode("FAKE_LLAMA_MODE", "exit");
  // With the full wait of 120 probes, only the exit check can end this early.
  EngineOptions o = Installations::options();
  o.pause = std::chrono::milliseconds(500);
  EXPECT_EQ(error_text([&] { connect_voice_engine(std::nullopt, o); }),
            "启动 llama-server 失败: llama-server 已退出,退出码 3");
  ASSERT_EQ(inst.records().size(), 1u);
  pid_t pid = inst.records()[0]["pid"];
  EXPECT_EQ(::kill(pid, 0), -1);
}

TEST(SpeechEngine, NeverReadyTimesOutAndIsKilled) {
  Installations inst;
  inst.add("engine-1");
  EnvGuard mode("FAKE_LLAMA_MODE", "loading");
  EngineOptions o = Installations::options();
  o.max_probes = 4;
  EXPECT_EQ(error_text([&] { connect_voice_engine(std::nullopt, o); }), "语音引擎启动超时(60s)");
  // On a loaded machine the probes can run out before the engine has even
  // written its record; either way no child of ours is left, not even
  // unreaped.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  auto records = inst.records();
  ASSERT_LE(records.size(), 1u);
  if (!records.empty()) {
    pid_t pid = records[0]["pid"];
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
  }
}

TEST(SpeechEngine, BusyPortIsRefused) {
  Installations inst;
  inst.add("engine-1");
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(18765);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(fd, 4), 0);
  EXPECT_EQ(error_text([&] { connect_voice_engine(std::nullopt, Installations::options()); }),
            "启动 llama-server 失败: 127.0.0.1:18765 已被占用");
  EXPECT_TRUE(inst.records().empty());
  ::close(fd);
}

TEST(SpeechEngine, ProgramThatCannotStart) {
  Installations inst;
  fs::create_directories(inst.engines / "engine-1" / "bin");
  test::write_file(inst.engines / "engine-1" / "bin" / "llama-server", "not a program");
  ::chmod((inst.engines / "engine-1" / "bin" / "llama-server").c_str(), 0644);
  std::string err = error_text([&] { connect_voice_engine(std::nullopt, Installations::options()); });
  EXPECT_TRUE(err.starts_with("启动 llama-server 失败: ")) << err;
  EXPECT_NE(err.find("(os error 13)"), std::string::npos) << err;
}

TEST(SpeechEngine, EndsWhenTheProgramDies) {
  Installations inst;
  fs::path dir = inst.add("engine-1");
  pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    // Stands in for kiv: starts the engine, then dies without cleaning up.
    try {
      EngineProcess p = spawn_speech_engine(dir);
      // Until the engine's record is complete, so the test knows its pid.
      for (int i = 0; i < 12000 && complete_lines(inst.record).empty(); ++i) ::usleep(10000);
      ::kill(::getpid(), SIGKILL);
    } catch (...) {
    }
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(parent, &status, 0), parent);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(inst.records().size(), 1u);
  pid_t engine = inst.records()[0]["pid"];
  EXPECT_TRUE(wait_gone(engine));
}

}  // namespace
}  // namespace kiv
