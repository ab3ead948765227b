// Real capture through PortAudio and ALSA without a sound card: ALSA's file
// plugin reads a raw feed as the default input device. The feed is not
// paced (about a second of audio per millisecond), so these tests check the
// path from device lookup to WAV, not wall-clock length. Every capture here
// is bounded by the recorder's 60-second limit and a time cap.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/error.h"
#include "support/test_support.h"
#include "voice/capture.h"

namespace kiv {
namespace {

// Captures what is written to fd 2 while it lives.
class StderrCapture {
 public:
  explicit StderrCapture(const std::filesystem::path& file) : path_(file) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  std::string finish() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    return test::read_file(path_);
  }

 private:
  std::filesystem::path path_;
  int saved_;
};

TEST(CaptureFeed, SixtySecondsOfTheFeedAreOneWav) {
  test::TempHome home;
  const auto feed = home.path() / "feed.raw";
  {
    // 70 seconds of 48 kHz stereo S16_LE at constant levels L = 16384, R = 8192.
    const int16_t frame[2] = {16384, 8192};
    std::string block;
    for (int i = 0; i < 48000; ++i) block.append(reinterpret_cast<const char*>(frame), 4);
    std::ofstream out(feed, std::ios::binary);
    for (int s = 0; s < 70; ++s) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  test::write_file(home.path() / ".asoundrc",
                   "pcm.!default { type plug; slave { pcm \"wavfeed\"; format S16_LE; rate 48000; channels 2 } }\n"
                   "pcm.wavfeed  { type file; slave.pcm \"null\"; file \"/dev/null\"; infile \"" +
                       feed.string() + "\"; format \"raw\" }\n");

  Recorder recorder = start_recording();
  EXPECT_EQ(recorder.sample_rate(), 48000u);
  EXPECT_EQ(recorder.channels(), 2);
  // The cap only turns a hang into a failure; a loaded machine feeds slowly.
  const auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (recorded_seconds(recorder) < 60.0f && std::chrono::steady_clock::now() < cap)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(recorded_seconds(recorder), 60.0f);
  std::string wav = stop_recording_to_wav(std::move(recorder));

  ASSERT_EQ(wav.size(), 1920044u);
  const unsigned char header[44] = {'R', 'I', 'F', 'F', 0x24, 0x4c, 0x1d, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't',
                                    ' ', 16, 0, 0, 0, 1, 0, 1, 0, 0x80, 0x3e, 0, 0, 0, 0x7d, 0, 0,
                                    2, 0, 16, 0, 'd', 'a', 't', 'a', 0x00, 0x4c, 0x1d, 0};
  EXPECT_EQ(0, std::memcmp(wav.data(), header, 44));
  size_t other = 0;
  for (size_t i = 44; i < wav.size(); i += 2) {
    int16_t v;
    std::memcpy(&v, wav.data() + i, 2);
    if (v != 12287) ++other;
  }
  EXPECT_EQ(other, 0u);
}

TEST(CaptureFeed, NoDeviceIsReportedQuietly) {
  test::TempHome home;
  test::write_file(home.path() / ".asoundrc", "pcm.!default { type hw; card 9 }\n");
  StderrCapture err(home.path() / "stderr.txt");
  std::string message;
  try {
    Recorder r = start_recording();
  } catch (const Error& e) {
    message = e.full_text();
  }
  EXPECT_EQ(err.finish(), "");
  EXPECT_EQ(message, "找不到输入设备;请检查系统设置→隐私与安全性→麦克风 是否已授权本终端");
}

}  // namespace
}  // namespace kiv
