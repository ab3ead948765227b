// The readers of the global and the project configuration: no crash and the
// same result twice on any text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.h"
#include "config/toml_guard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kiv::non_ascii_outside_strings(text);
  bool global = kiv::parse_file_config(text).has_value();
  bool project = kiv::parse_project_file(text).has_value();
  if (kiv::parse_file_config(text).has_value() != global) std::abort();
  if (kiv::parse_project_file(text).has_value() != project) std::abort();
  return 0;
}
