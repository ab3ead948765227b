/*
 * Records interleaved float samples from a capture backend into a mutex-guarded buffer capped at
 * sixty seconds, then turns them into WAV bytes. start_recording gets the backend's default
 * device, checks its configuration, sizes the buffer and starts a stream. That stream's SampleSink
 * appends each delivered block through push_samples on the audio thread. The Recorder owns the
 * device, the stream and one share of the buffer. recorded_seconds reads the buffer size under the
 * lock, and stop_recording_to_wav stops capture before taking the samples over.
 */
#include "voice/capture.h"

#include <cstdio>
#include <utility>

#include "base/error.h"

namespace kiv {

// The room is clamped to zero, so a buffer already at the limit takes nothing. Example: with max
// 960000, len 959990 and count 256, room is 10, 10 samples are appended and 246 are dropped.
void push_samples(SampleBuffer& buffer, size_t max_samples, const float* block, size_t count) {
  std::lock_guard<std::mutex> lock(buffer.mutex);
  const size_t len = buffer.samples.size();
  const size_t room = len < max_samples ? max_samples - len : 0;
  const size_t take = std::min(room, count);
  if (take > 0) buffer.samples.insert(buffer.samples.end(), block, block + take);
}

void SampleSink::input_callback_f32(const float* block, size_t count) {
  push_samples(*buffer_, max_samples_, block, count);
}

void SampleSink::input_callback_i16(const int16_t* block, size_t count) {
  std::vector<float> converted(count);
  // Example: -32768 becomes -1.0, and 32767 becomes about 0.99997.
  for (size_t i = 0; i < count; ++i) converted[i] = static_cast<float>(block[i]) / 32768.0f;
  push_samples(*buffer_, max_samples_, converted.data(), count);
}

Recorder::Recorder(std::unique_ptr<CaptureDevice> device, std::unique_ptr<CaptureStream> stream,
                   std::shared_ptr<SampleBuffer> samples, uint32_t sample_rate, uint16_t channels)
    : device_(std::move(device)),
      stream_(std::move(stream)),
      samples_(std::move(samples)),
      sample_rate_(sample_rate),
      channels_(channels) {}

// Drops the samples: the buffer share goes with the members after capture stops.
Recorder::~Recorder() { stop_capture(); }

// Does nothing when the stream is already gone, so a later call from the destructor or on a
// moved-from recorder is harmless. Errors from stop are swallowed.
void Recorder::stop_capture() {
  if (!stream_) return;
  std::vector<std::string> notes;
  try {
    notes = stream_->stop();
  } catch (...) {
  }
  stream_.reset();
  device_.reset();
  for (const std::string& note : notes) std::fprintf(stderr, "(录音流错误:%s)\n", note.c_str());
}

Recorder start_recording(CaptureBackend& backend) {
  std::unique_ptr<CaptureDevice> device = backend.default_input();
  if (!device) throw Error("找不到输入设备;请检查系统设置→隐私与安全性→麦克风 是否已授权本终端");
  CaptureConfig config = with_context("读取输入设备配置失败", [&] { return device->default_config(); });
  if (config.sample_rate == 0 || config.channels == 0)
    throw Error("设备报告 " + std::to_string(config.sample_rate) + " Hz、" +
                std::to_string(config.channels) + " 声道")
        .context("读取输入设备配置失败");
  // 60 seconds: the rate times 60 in 32-bit arithmetic, then the channels.
  const size_t max_samples = static_cast<size_t>(static_cast<uint32_t>(config.sample_rate * 60u)) *
                             static_cast<size_t>(config.channels);
  // Example: at 48000 Hz stereo the limit is 48000 × 60 × 2 = 5,760,000 floats, about 23 MB of
  // reserved capacity.
  auto buffer = std::make_shared<SampleBuffer>();
  // Address space for the whole limit up front: pages become memory only as
  // samples are written, and the audio thread never moves the buffer.
  buffer->samples.reserve(max_samples);
  // Formats other than i16 and f32 are rejected before any stream is built.
  if (config.format != SampleFormat::i16 && config.format != SampleFormat::f32)
    throw Error("不支持的采样格式 " + config.format_name);
  // The sink holds a second share of the buffer, so the callback's target outlives the Recorder's
  // own reference.
  std::unique_ptr<CaptureStream> stream = device->build_stream(config, SampleSink(buffer, max_samples));
  with_context("启动录音流失败", [&] { stream->start(); });
  return Recorder(std::move(device), std::move(stream), std::move(buffer), config.sample_rate,
                  config.channels);
}

Recorder start_recording() { return start_recording(system_capture_backend()); }

float recorded_seconds(const Recorder& recorder) {
  size_t n = 0;
  {
    std::lock_guard<std::mutex> lock(recorder.samples_->mutex);
    n = recorder.samples_->samples.size();
  }
  // Example: 96000 samples at 48000 Hz and 2 channels give (96000 / 48000) / 2 = 1.0 second.
  return (static_cast<float>(n) / static_cast<float>(recorder.sample_rate_)) /
         static_cast<float>(recorder.channels_);
}

std::string stop_recording_to_wav(Recorder&& recorder) {
  // Capture stops first; then no callback holds the buffer any longer and
  // the samples are taken over instead of copied.
  recorder.stop_capture();
  std::vector<float> samples;
  {
    std::lock_guard<std::mutex> lock(recorder.samples_->mutex);
    // The swap leaves the shared buffer empty.
    samples.swap(recorder.samples_->samples);
  }
  recorder.samples_.reset();
  if (samples.empty()) throw Error("没有采集到音频");
  return samples_to_wav(std::move(samples), recorder.sample_rate_, recorder.channels_);
}

}  // namespace kiv
