// A capture backend that delivers exactly the blocks a test gives it, on a
// thread of its own as a real audio thread would.
#pragma once

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "voice/capture.h"

namespace kiv::test {

// Test setup fills the public fields before handing the backend to the code under test. Device and
// Stream keep only a pointer back to it, so the FakeCapture must outlive every device and stream
// it hands out.
struct FakeCapture final : CaptureBackend {
  std::optional<CaptureConfig> config;  // nothing: no input device
  // Float blocks are delivered first, then the int16 blocks, each list in order with one sink
  // callback per block.
  std::vector<std::vector<float>> blocks;
  std::vector<std::vector<int16_t>> i16_blocks;
  // Each error that is set makes its step throw Error with that text: default_config, build_stream
  // or start.
  std::optional<std::string> config_error, build_error, start_error;
  std::vector<std::string> notes;

  struct Stream final : CaptureStream {
    const FakeCapture* owner;
    SampleSink sink;
    std::thread audio;
    Stream(const FakeCapture* o, SampleSink s) : owner(o), sink(std::move(s)) {}
    ~Stream() override { join(); }
    void join() {
      if (audio.joinable()) audio.join();
    }
    void start() override {
      if (owner->start_error) throw Error(*owner->start_error);
      // The lambda captures this, so the Stream must stay alive until the thread is joined. start
      // joins at once, and the destructor joins again only if the thread is still joinable.
      audio = std::thread([this] {
        for (const auto& b : owner->blocks) sink.input_callback_f32(b.data(), b.size());
        for (const auto& b : owner->i16_blocks) sink.input_callback_i16(b.data(), b.size());
      });
      join();  // every block is in before the recording is read
    }
    // stop returns the preset notes, whatever was delivered.
    std::vector<std::string> stop() override { return owner->notes; }
  };

  struct Device final : CaptureDevice {
    const FakeCapture* owner;
    explicit Device(const FakeCapture* o) : owner(o) {}
    CaptureConfig default_config() override {
      if (owner->config_error) throw Error(*owner->config_error);
      // This is reached only through a Device, and default_input makes one only when config is
      // set.
      return *owner->config;
    }
    std::unique_ptr<CaptureStream> build_stream(const CaptureConfig&, SampleSink sink) override {
      if (owner->build_error) throw Error(*owner->build_error);
      return std::make_unique<Stream>(owner, std::move(sink));
    }
  };

  std::unique_ptr<CaptureDevice> default_input() override {
    if (!config) return nullptr;
    return std::make_unique<Device>(this);
  }

  // Gives a backend whose default config is f32 at the given rate and channel count, and whose
  // whole recording is one float block. For example, with(16000, 1, 32000 samples) yields a single
  // mono block of two seconds.
  static FakeCapture with(uint32_t rate, uint16_t channels, std::vector<float> samples) {
    FakeCapture f;
    f.config = CaptureConfig{rate, channels, SampleFormat::f32, "f32"};
    f.blocks.push_back(std::move(samples));
    return f;
  }
};

}  // namespace kiv::test
