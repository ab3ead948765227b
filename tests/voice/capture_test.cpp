// Recording with an exact fake backend: the conversion to WAV, the 60-second
// limit and the capture failures.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "base/error.h"
#include "fake_capture.h"
#include "voice/capture.h"

namespace kiv {
namespace {

using test::FakeCapture;

// Everything after the fixed 44-byte header is read as 16-bit samples in host byte order, and an
// odd trailing byte is dropped by the division. The empty check skips memcpy when there is no
// data.
std::vector<int16_t> wav_samples(const std::string& wav) {
  std::vector<int16_t> out((wav.size() - 44) / 2);
  if (!out.empty()) std::memcpy(out.data(), wav.data() + 44, out.size() * 2);
  return out;
}

// Reads the 32-bit header field at byte offset at, here the RIFF size at 4 and the data size at
// 40.
uint32_t u32_at(const std::string& wav, size_t at) {
  uint32_t v;
  std::memcpy(&v, wav.data() + at, 4);
  return v;
}

// The fake's config and blocks decide what the whole start-then-stop cycle produces or throws.
std::string record(FakeCapture& fake) {
  Recorder r = start_recording(fake);
  return stop_recording_to_wav(std::move(r));
}

// Three mono samples give 6 data bytes, so 44 + 6 = 50 bytes in all.
TEST(Wav, HeaderIsTheFixedPcmHeader) {
  auto fake = FakeCapture::with(16000, 1, {0.5f, -0.5f, 0.0f});
  std::string wav = record(fake);
  const unsigned char expected[44] = {'R', 'I', 'F', 'F', 42, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                      16, 0, 0, 0, 1, 0, 1, 0, 0x80, 0x3e, 0, 0, 0, 0x7d, 0, 0,
                                      2, 0, 16, 0, 'd', 'a', 't', 'a', 6, 0, 0, 0};
  ASSERT_EQ(wav.size(), 50u);
  EXPECT_EQ(0, std::memcmp(wav.data(), expected, 44));
}

struct DspCase {
  const char* name;
  uint32_t rate;
  uint16_t channels;
  std::vector<float> in;
  std::vector<int16_t> out;
};

TEST(Wav, MixResampleEncodeTable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> ramp;
  for (int j = 0; j < 12; ++j) ramp.push_back(static_cast<float>(j) * 0.05f);
  const std::vector<DspCase> cases = {
      {"16 kHz mono: scaled only", 16000, 1, {0.5f, -0.25f, 1.0f, -1.0f}, {16383, -8191, 32767, -32767}},
      {"48 kHz stereo: mean of each frame, every third", 48000, 2,
       {0.2f, 0.4f, 0.9f, 0.9f, 0.9f, 0.9f, -0.5f, 0.0f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f},
       {9830, -8191}},
      {"44.1 kHz: interpolated", 44100, 1, ramp, {0, 4515, 9031, 13547}},
      {"8 kHz: twice as long, last sample repeated", 8000, 1, {0.0f, 0.5f, 1.0f},
       {0, 8191, 16383, 24575, 32767, 32767}},
      {"odd stereo length: last sample dropped", 16000, 2, {0.2f, 0.4f, 0.6f, 0.8f, 1.0f}, {9830, 22936}},
      {"one stereo sample: empty data", 16000, 2, {0.5f}, {}},
      {"beyond full scale", 16000, 1, {1.5f, -1.5f, inf, -inf}, {32767, -32767, 32767, -32767}},
      {"not a number", 16000, 1, {nan, 0.5f, -nan}, {0, 16383, 0}},
      {"stereo NaN frame", 48000, 2, {nan, 0.5f, 0.1f, 0.1f, 0.1f, 0.1f}, {0}},
  };
  // For each case, the RIFF size field is 36 plus the data bytes and the data size is 2 bytes per
  // sample.
  for (const DspCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = FakeCapture::with(c.rate, c.channels, c.in);
    std::string wav = record(fake);
    ASSERT_EQ(wav.size(), 44 + 2 * c.out.size());
    EXPECT_EQ(u32_at(wav, 4), 36 + 2 * c.out.size());
    EXPECT_EQ(u32_at(wav, 40), 2 * c.out.size());
    EXPECT_EQ(wav_samples(wav), c.out);
  }
}

// Input is divided by 32768 and then scaled by 32767: -32768 gives -1.0, then -32767, and 32767
// gives 32766.
TEST(Wav, SixteenBitInputIsScaledBy32768) {
  FakeCapture fake;
  fake.config = CaptureConfig{16000, 1, SampleFormat::i16, "i16"};
  fake.i16_blocks = {{-32768, 32767, 16384, 0}};
  EXPECT_EQ(wav_samples(record(fake)), (std::vector<int16_t>{-32767, 32766, 16383, 0}));
}

// 75 one-second blocks at 16 kHz plus 7 more frames arrive. Only the first 960000 samples are
// kept, all from the 0.25 blocks (8191); the last sample shows that no -0.75 block entered.
// recorded_seconds already reads 60 once start_recording returns.
TEST(Recording, SeventyFiveSecondsKeepTheFirstSixty) {
  FakeCapture fake;
  fake.config = CaptureConfig{16000, 1, SampleFormat::f32, "f32"};
  for (int s = 0; s < 75; ++s) fake.blocks.emplace_back(16000, s < 60 ? 0.25f : -0.75f);
  fake.blocks.emplace_back(7, -0.75f);
  Recorder r = start_recording(fake);
  EXPECT_EQ(recorded_seconds(r), 60.0f);
  std::string wav = stop_recording_to_wav(std::move(r));
  ASSERT_EQ(wav.size(), 44u + 2u * 960000u);
  std::vector<int16_t> samples = wav_samples(wav);
  EXPECT_EQ(samples.front(), 8191);
  EXPECT_EQ(samples.back(), 8191);
}

// 2 × 18720 floats in stereo are 18720 device frames, and 18720 / 48000 = 0.39 s, counted before
// any downmix or resampling.
TEST(Recording, SecondsCountFramesOfTheDevice) {
  auto fake = FakeCapture::with(48000, 2, std::vector<float>(2 * 18720, 0.1f));
  Recorder r = start_recording(fake);
  EXPECT_FLOAT_EQ(recorded_seconds(r), 0.39f);
}

// Each case breaks one stage of an otherwise working one-sample setup and expects the exact chain
// of messages in the thrown Error.
TEST(Recording, Failures) {
  struct Case {
    const char* name;
    std::function<void(FakeCapture&)> setup;
    std::vector<std::string> chain;
  };
  const std::vector<Case> cases = {
      {"no device", [](FakeCapture& f) { f.config.reset(); },
       {"找不到输入设备;请检查系统设置→隐私与安全性→麦克风 是否已授权本终端"}},
      {"configuration unreadable", [](FakeCapture& f) { f.config_error = "device gone"; },
       {"读取输入设备配置失败", "device gone"}},
      {"other sample format",
       [](FakeCapture& f) { f.config->format = SampleFormat::other; f.config->format_name = "u8"; },
       {"不支持的采样格式 u8"}},
      {"stream not built", [](FakeCapture& f) { f.build_error = "The requested device is busy"; },
       {"The requested device is busy"}},
      {"stream not started", [](FakeCapture& f) { f.start_error = "stream refused"; },
       {"启动录音流失败", "stream refused"}},
      {"nothing captured", [](FakeCapture& f) { f.blocks.clear(); }, {"没有采集到音频"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = FakeCapture::with(16000, 1, {0.5f});
    c.setup(fake);
    try {
      record(fake);
      // Reached only when record returns without throwing.
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.chain(), c.chain);
    }
  }
}

// A stream note does not fail the recording. It is printed to stderr in this form, and the WAV
// still holds its one sample: 44 + 2 = 46 bytes.
TEST(Recording, StreamErrorsAreNotedAfterStop) {
  auto fake = FakeCapture::with(16000, 1, {0.5f});
  fake.notes = {"input overflow"};
  testing::internal::CaptureStderr();
  std::string wav = record(fake);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "(录音流错误:input overflow)\n");
  EXPECT_EQ(wav.size(), 46u);
}

}  // namespace
}  // namespace kiv
