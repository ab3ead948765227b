// The system capture backend: PortAudio, always asked for 32-bit floats.
//
// PortAudio is loaded on the first recording, not at program start: it
// brings ALSA and JACK along, which would slow down every start of the
// program for a feature most runs never use.

#include <dlfcn.h>
#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>

#include "base/dynlib.h"
#include "base/error.h"
#include "voice/capture.h"

namespace kiv {

namespace {

#ifdef __APPLE__
constexpr const char* kPortAudioLibrary = "libportaudio.2.dylib";
#else
constexpr const char* kPortAudioLibrary = "libportaudio.so.2";
#endif

struct PaApi {
  PaError (*initialize)() = nullptr;
  PaError (*terminate)() = nullptr;
  PaDeviceIndex (*default_input_device)() = nullptr;
  const PaDeviceInfo* (*device_info)(PaDeviceIndex) = nullptr;
  PaError (*open_stream)(PaStream**, const PaStreamParameters*, const PaStreamParameters*, double,
                         unsigned long, PaStreamFlags, PaStreamCallback*, void*) = nullptr;
  PaError (*start_stream)(PaStream*) = nullptr;
  PaError (*abort_stream)(PaStream*) = nullptr;
  PaError (*close_stream)(PaStream*) = nullptr;
  const char* (*error_text)(PaError) = nullptr;
};

struct PaLoad {
  PaApi api;
  std::string failure;
};

void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}
void quiet_jack(const char*) {}

// ALSA and JACK print their complaints (missing cards, no JACK server …)
// straight to stderr while PortAudio probes its hosts; a dozen lines at
// every recording would hide the program's own. Each is silenced when the
// loaded PortAudio brings it along.
void silence_audio_libraries(void* lib) {
  using AlsaHandler = void (*)(const char*, int, const char*, int, const char*, ...);
  if (void* sym = ::dlsym(lib, "snd_lib_error_set_handler"))
    reinterpret_cast<int (*)(AlsaHandler)>(sym)(&quiet_alsa);
  using JackSetter = void (*)(void (*)(const char*));
  for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
    if (void* sym = ::dlsym(lib, name)) reinterpret_cast<JackSetter>(sym)(&quiet_jack);
  }
}

const PaLoad& pa_load() {
  static const PaLoad loaded = [] {
    PaLoad out;
    DynamicLibrary lib(kPortAudioLibrary);
    PaApi& a = out.api;
    lib.resolve("Pa_Initialize", a.initialize);
    lib.resolve("Pa_Terminate", a.terminate);
    lib.resolve("Pa_GetDefaultInputDevice", a.default_input_device);
    lib.resolve("Pa_GetDeviceInfo", a.device_info);
    lib.resolve("Pa_OpenStream", a.open_stream);
    lib.resolve("Pa_StartStream", a.start_stream);
    lib.resolve("Pa_AbortStream", a.abort_stream);
    lib.resolve("Pa_CloseStream", a.close_stream);
    lib.resolve("Pa_GetErrorText", a.error_text);
    out.failure = lib.failure();
    if (!out.failure.empty()) {
      out.api = PaApi{};
      return out;
    }
    silence_audio_libraries(lib.handle());
    return out;
  }();
  return loaded;
}

const PaApi& pa() { return pa_load().api; }

Error pa_error(PaError err) { return Error(pa().error_text(err)); }

// One initialisation of the library: the device list is read at
// initialisation, so each recording starts its own.
class PaSession {
 public:
  PaSession() {
    const PaLoad& load = pa_load();
    if (!load.failure.empty()) throw Error(load.failure);
    PaError err = load.api.initialize();
    if (err != paNoError) throw pa_error(err);
  }
  ~PaSession() { pa().terminate(); }
  PaSession(const PaSession&) = delete;
  PaSession& operator=(const PaSession&) = delete;
};

// Shared with the audio thread: the sink and the status flags it noted.
struct CallbackState {
  explicit CallbackState(SampleSink s, uint16_t ch) : sink(std::move(s)), channels(ch) {}
  SampleSink sink;
  uint16_t channels;
  std::atomic<unsigned long> flags{0};
};

int on_input(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
             PaStreamCallbackFlags status, void* user) {
  auto* state = static_cast<CallbackState*>(user);
  if (status) state->flags.fetch_or(status, std::memory_order_relaxed);
  if (input) state->sink.input_callback_f32(static_cast<const float*>(input), frames * state->channels);
  return paContinue;
}

class PaCaptureStream final : public CaptureStream {
 public:
  PaCaptureStream(PaStream* stream, std::unique_ptr<CallbackState> state)
      : stream_(stream), state_(std::move(state)) {}
  ~PaCaptureStream() override { close(); }

  void start() override {
    PaError err = pa().start_stream(stream_);
    if (err != paNoError) throw pa_error(err);
  }

  std::vector<std::string> stop() override {
    close();
    std::vector<std::string> notes;
    unsigned long flags = state_->flags.load();
    if (flags & paInputOverflow) notes.emplace_back("input overflow");
    if (flags & paInputUnderflow) notes.emplace_back("input underflow");
    return notes;
  }

 private:
  void close() {
    if (!stream_) return;
    pa().abort_stream(stream_);
    pa().close_stream(stream_);
    stream_ = nullptr;
  }
  PaStream* stream_;
  std::unique_ptr<CallbackState> state_;
};

class PaCaptureDevice final : public CaptureDevice {
 public:
  PaCaptureDevice(std::unique_ptr<PaSession> session, PaDeviceIndex index)
      : session_(std::move(session)), index_(index) {}

  CaptureConfig default_config() override {
    const PaDeviceInfo* info = pa().device_info(index_);
    if (!info) throw Error("无法读取设备信息");
    CaptureConfig config;
    // PortAudio has no default channel count, and a plug device reports
    // 128: two channels are enough for speech.
    config.channels = static_cast<uint16_t>(std::clamp(info->maxInputChannels, 0, 2));
    const double rate = std::round(info->defaultSampleRate);
    config.sample_rate = rate >= 1.0 && rate <= 4294967295.0 ? static_cast<uint32_t>(rate) : 0;
    config.format = SampleFormat::f32;  // PortAudio converts whatever the device delivers
    config.format_name = "f32";
    latency_ = info->defaultLowInputLatency;
    return config;
  }

  std::unique_ptr<CaptureStream> build_stream(const CaptureConfig& config, SampleSink sink) override {
    PaStreamParameters params{};
    params.device = index_;
    params.channelCount = config.channels;
    params.sampleFormat = paFloat32;
    params.suggestedLatency = latency_;
    auto state = std::make_unique<CallbackState>(std::move(sink), config.channels);
    PaStream* stream = nullptr;
    PaError err = pa().open_stream(&stream, &params, nullptr, config.sample_rate,
                                paFramesPerBufferUnspecified, paNoFlag, &on_input, state.get());
    if (err != paNoError) throw pa_error(err);
    return std::make_unique<PaCaptureStream>(stream, std::move(state));
  }

 private:
  std::unique_ptr<PaSession> session_;
  PaDeviceIndex index_;
  PaTime latency_ = 0;
};

class PortAudioBackend final : public CaptureBackend {
 public:
  std::unique_ptr<CaptureDevice> default_input() override {
    std::unique_ptr<PaSession> session;
    try {
      session = std::make_unique<PaSession>();
    } catch (Error& e) {
      throw std::move(e).context("读取输入设备配置失败");
    }
    PaDeviceIndex index = pa().default_input_device();
    if (index == paNoDevice) return nullptr;
    return std::make_unique<PaCaptureDevice>(std::move(session), index);
  }
};

}  // namespace

CaptureBackend& system_capture_backend() {
  static PortAudioBackend backend;
  return backend;
}

}  // namespace kiv
