// The readers of the global and the project configuration: no crash and the
// same result twice on any text; and on an ASCII text, which the TOML
// library reads safely as it is, the copy it is given instead reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "config/config.h"
#include "config/toml.h"
#include "config/toml_guard.h"

namespace {

std::optional<toml::table> parse(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

bool ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kiv::AsciiToml copy = kiv::ascii_toml(text);
  bool global = kiv::parse_file_config(text).has_value();
  bool project = kiv::parse_project_file(text).has_value();
  if (kiv::parse_file_config(text).has_value() != global) std::abort();
  if (kiv::parse_project_file(text).has_value() != project) std::abort();
  if (!copy.bad && ascii(text)) {
    std::optional<toml::table> direct = parse(text), through_copy = parse(copy.text);
    if (direct.has_value() != through_copy.has_value()) std::abort();
    if (direct && !(*direct == *through_copy)) std::abort();
  }
  return 0;
}
