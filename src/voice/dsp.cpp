// Mixing, resampling and encoding of a recording. Built with
// -ffp-contract=off: every multiply and add is rounded on its own, so the
// encoded samples do not depend on the compiler's use of fused operations.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "voice/capture.h"

namespace kiv {

namespace {

constexpr uint32_t kWavRate = 16000;

void put_u32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

void put_u16(char* p, uint16_t v) {
  p[0] = static_cast<char>(v & 0xff);
  p[1] = static_cast<char>(v >> 8);
}

// Each frame of `channels` samples becomes their sum (in channel order, in
// 32-bit float) divided by `channels`. Samples after the last whole frame
// are dropped. Works in place: frame i is read from positions >= i.
void mix_to_mono(std::vector<float>& samples, uint16_t channels) {
  if (channels < 2) return;
  size_t frames = samples.size() / channels;
  const float divisor = static_cast<float>(channels);
  for (size_t i = 0; i < frames; ++i) {
    const float* frame = samples.data() + i * channels;
    float sum = 0.0f;
    for (uint16_t c = 0; c < channels; ++c) sum += frame[c];
    samples[i] = sum / divisor;
  }
  samples.resize(frames);
}

// Linear interpolation to 16 kHz, no filtering. Positions in 64-bit float,
// interpolation in 32-bit float.
std::vector<float> resample_to_16k(std::vector<float> mono, uint32_t sample_rate) {
  if (sample_rate == kWavRate) return mono;
  const double ratio = static_cast<double>(sample_rate) / 16000.0;
  const size_t n = mono.size();
  const size_t m = static_cast<size_t>(std::floor(static_cast<double>(n) / ratio));
  if (n == 0 || m == 0) return {};
  auto sample_at = [&](const float* in, size_t i) {
    const double p = static_cast<double>(i) * ratio;
    size_t k = static_cast<size_t>(p);
    const float f = static_cast<float>(p - static_cast<double>(k));
    if (k >= n) k = n - 1;
    const float a = in[k];
    const float b = k + 1 < n ? in[k + 1] : a;
    return a + (b - a) * f;
  };
  if (ratio >= 1.0) {
    // Output i reads input k >= i, so the result can overwrite the input.
    float* data = mono.data();
    for (size_t i = 0; i < m; ++i) data[i] = sample_at(data, i);
    mono.resize(m);
    return mono;
  }
  std::vector<float> out(m);
  for (size_t i = 0; i < m; ++i) out[i] = sample_at(mono.data(), i);
  return out;
}

}  // namespace

std::string encode_wav(const float* samples, size_t count) {
  const uint32_t data_size = static_cast<uint32_t>(count * 2);
  std::string out(44 + static_cast<size_t>(data_size), '\0');
  char* p = out.data();
  std::memcpy(p, "RIFF", 4);
  put_u32(p + 4, 36 + data_size);
  std::memcpy(p + 8, "WAVE", 4);
  std::memcpy(p + 12, "fmt ", 4);
  put_u32(p + 16, 16);
  put_u16(p + 20, 1);
  put_u16(p + 22, 1);
  put_u32(p + 24, kWavRate);
  put_u32(p + 28, kWavRate * 2);
  put_u16(p + 32, 2);
  put_u16(p + 34, 16);
  std::memcpy(p + 36, "data", 4);
  put_u32(p + 40, data_size);
  char* d = p + 44;
  for (size_t i = 0; i < count; ++i) {
    float s = samples[i];
    if (std::isnan(s)) s = 0.0f;  // converting it to an integer is undefined
    s = std::clamp(s, -1.0f, 1.0f);
    const auto v = static_cast<int16_t>(s * 32767.0f);
    put_u16(d + 2 * i, static_cast<uint16_t>(v));
  }
  return out;
}

std::string samples_to_wav(std::vector<float> samples, uint32_t sample_rate, uint16_t channels) {
  mix_to_mono(samples, channels);
  std::vector<float> out = resample_to_16k(std::move(samples), sample_rate);
  return encode_wav(out.data(), out.size());
}

}  // namespace kiv
