// Recording from the default input device into a shared sample buffer, and
// the recording turned into a 16 kHz mono 16-bit WAV file in memory.
//
// Capture sits behind CaptureBackend so that tests can deliver exact blocks;
// the system backend is PortAudio.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kiv {

enum class SampleFormat { i16, f32, other };

// A device's input stream configuration.
struct CaptureConfig {
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  SampleFormat format = SampleFormat::f32;
  std::string format_name = "f32";  // as the capture facility writes it
};

// Interleaved samples as delivered, up to `max_samples`; shared by the
// recorder and the capture callbacks.
struct SampleBuffer {
  std::mutex mutex;
  std::vector<float> samples;
};

// Appends what fits under `max_samples`; the rest of the block is dropped.
void push_samples(SampleBuffer& buffer, size_t max_samples, const float* block, size_t count);

// Where a capture stream hands its blocks, on the audio thread.
class SampleSink {
 public:
  SampleSink(std::shared_ptr<SampleBuffer> buffer, size_t max_samples)
      : buffer_(std::move(buffer)), max_samples_(max_samples) {}
  void input_callback_f32(const float* block, size_t count);
  // Each sample s becomes s / 32768.
  void input_callback_i16(const int16_t* block, size_t count);

 private:
  std::shared_ptr<SampleBuffer> buffer_;
  size_t max_samples_;
};

// A running input stream. Destroying it stops capture; no block arrives
// afterwards.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  // Throws Error with the facility's reason.
  virtual void start() = 0;
  // Stops capture and returns the errors the facility reported meanwhile,
  // one text each (shown by the caller once capture has stopped).
  virtual std::vector<std::string> stop() = 0;
};

class CaptureDevice {
 public:
  virtual ~CaptureDevice() = default;
  // Throws Error with the facility's reason.
  virtual CaptureConfig default_config() = 0;
  // Builds a stream for `config` delivering to `sink`; throws the facility's
  // own Error.
  virtual std::unique_ptr<CaptureStream> build_stream(const CaptureConfig& config, SampleSink sink) = 0;
};

class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  // The default input device, or nullptr when there is none.
  virtual std::unique_ptr<CaptureDevice> default_input() = 0;
};

// PortAudio (Core Audio on macOS, ALSA on Linux), with the libraries'
// diagnostics silenced.
CaptureBackend& system_capture_backend();

// One running recording.
class Recorder {
 public:
  Recorder(std::unique_ptr<CaptureDevice> device, std::unique_ptr<CaptureStream> stream,
           std::shared_ptr<SampleBuffer> samples, uint32_t sample_rate, uint16_t channels);
  Recorder(Recorder&&) noexcept = default;
  Recorder& operator=(Recorder&&) = delete;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  // A recorder dropped without stopping stops capture and drops its samples.
  ~Recorder();

  uint32_t sample_rate() const { return sample_rate_; }
  uint16_t channels() const { return channels_; }

 private:
  friend float recorded_seconds(const Recorder& recorder);
  friend std::string stop_recording_to_wav(Recorder&& recorder);
  // Stops the stream and writes its error notes to stderr.
  void stop_capture();

  std::unique_ptr<CaptureDevice> device_;
  std::unique_ptr<CaptureStream> stream_;  // ends before the device
  std::shared_ptr<SampleBuffer> samples_;
  uint32_t sample_rate_;
  uint16_t channels_;
};

// Opens the default input device and starts capture. Throws Error.
Recorder start_recording(CaptureBackend& backend);
Recorder start_recording();

// Seconds captured so far: (n / sample_rate) / channels in 32-bit float.
float recorded_seconds(const Recorder& recorder);

// Stops capture and returns the WAV bytes (16 kHz, mono, 16-bit). Throws
// Error "没有采集到音频" when nothing was captured.
std::string stop_recording_to_wav(Recorder&& recorder);

// The conversion steps, on interleaved samples of `sample_rate` and
// `channels`: mixed to mono, resampled to 16 kHz, encoded with the WAV
// header. Takes the samples over and reuses their storage.
std::string samples_to_wav(std::vector<float> samples, uint32_t sample_rate, uint16_t channels);

// The 44-byte header followed by the samples clamped to [-1, 1], scaled by
// 32767 and truncated (not-a-number becomes 0).
std::string encode_wav(const float* samples, size_t count);

}  // namespace kiv
