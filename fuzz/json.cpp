// The one reader of outside JSON: no crash, no value deeper than its bound,
// and what it accepts is written out and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"

namespace {

size_t depth_of(const kiv::json& v) {
  size_t deepest = 0;
  if (v.is_array() || v.is_object())
    for (const auto& item : v) deepest = std::max(deepest, depth_of(item));
  return (v.is_array() || v.is_object()) ? deepest + 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kiv::json value;
  try {
    value = kiv::parse_json(text);
  } catch (const kiv::json::exception&) {
    if (!kiv::parse_json_or_discarded(text).is_discarded()) std::abort();
    return 0;
  }
  if (depth_of(value) > kiv::kMaxJsonDepth) std::abort();
  std::string written = kiv::dump_compact(value);
  kiv::json back = kiv::parse_json_or_discarded(written);
  // Strings with invalid UTF-8 are written with replacement characters.
  if (back.is_discarded()) std::abort();
  if (kiv::dump_compact(back) != written) std::abort();
  return 0;
}
