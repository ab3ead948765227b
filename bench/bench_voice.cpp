// Turning a recording into WAV runs while the user waits for the
// transcription: 60 seconds of 48 kHz stereo should take well under 30 ms.
// With --peak-memory the program instead records 60 seconds once through
// the same path up to the request body, for measuring its peak memory with
// /usr/bin/time.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "voice/capture.h"
#include "voice/transcribe.h"

namespace {

// Delivers `seconds` of a 440 Hz tone in 10 ms blocks, as an audio thread
// would, from one reused block.
struct ToneCapture final : kiv::CaptureBackend {
  uint32_t rate = 48000;
  uint16_t channels = 2;
  int seconds = 60;

  struct Stream final : kiv::CaptureStream {
    const ToneCapture* owner;
    kiv::SampleSink sink;
    Stream(const ToneCapture* o, kiv::SampleSink s) : owner(o), sink(std::move(s)) {}
    void start() override {
      const size_t frames = owner->rate / 100;
      std::vector<float> block(frames * owner->channels);
      for (int b = 0; b < owner->seconds * 100; ++b) {
        for (size_t f = 0; f < frames; ++f) {
          const double t = static_cast<double>(b * frames + f) / owner->rate;
          for (uint16_t c = 0; c < owner->channels; ++c)
            block[f * owner->channels + c] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440 * t + c));
        }
        sink.input_callback_f32(block.data(), block.size());
      }
    }
    std::vector<std::string> stop() override { return {}; }
  };
  struct Device final : kiv::CaptureDevice {
    const ToneCapture* owner;
    explicit Device(const ToneCapture* o) : owner(o) {}
    kiv::CaptureConfig default_config() override {
      return kiv::CaptureConfig{owner->rate, owner->channels, kiv::SampleFormat::f32, "f32"};
    }
    std::unique_ptr<kiv::CaptureStream> build_stream(const kiv::CaptureConfig&, kiv::SampleSink sink) override {
      return std::make_unique<Stream>(owner, std::move(sink));
    }
  };
  std::unique_ptr<kiv::CaptureDevice> default_input() override { return std::make_unique<Device>(this); }
};

void BM_StopRecordingToWav60sStereo48k(benchmark::State& state) {
  ToneCapture tone;
  for (auto _ : state) {
    state.PauseTiming();
    kiv::Recorder recorder = kiv::start_recording(tone);
    state.ResumeTiming();
    std::string wav = kiv::stop_recording_to_wav(std::move(recorder));
    benchmark::DoNotOptimize(wav.data());
  }
}
BENCHMARK(BM_StopRecordingToWav60sStereo48k)->Unit(benchmark::kMillisecond);

void BM_TranscriptionBody60s(benchmark::State& state) {
  std::vector<float> samples(960000, 0.25f);
  const std::string wav = kiv::encode_wav(samples.data(), samples.size());
  for (auto _ : state) {
    std::string body = kiv::transcription_request_body(wav, "砚码 KivCode");
    benchmark::DoNotOptimize(body.data());
  }
}
BENCHMARK(BM_TranscriptionBody60s)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--peak-memory") == 0) {
    ToneCapture tone;
    std::string wav = kiv::stop_recording_to_wav(kiv::start_recording(tone));
    std::string body = kiv::transcription_request_body(wav, "");
    return body.size() > wav.size() ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
