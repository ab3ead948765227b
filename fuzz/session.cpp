// The session file reader: no crash on any text, and a session it reads is
// written and read back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/error.h"
#include "store/session_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kiv::Session session;
  try {
    session = kiv::session_from_json(text);
  } catch (const kiv::Error&) {
    return 0;
  }
  std::string written = kiv::session_to_json(session);
  try {
    if (kiv::session_to_json(kiv::session_from_json(written)) != written) std::abort();
  } catch (const kiv::Error&) {
    std::abort();  // what was written must read back
  }
  return 0;
}
