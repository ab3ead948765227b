// Base64 with the standard alphabet and "=" padding.
#pragma once

#include <string>
#include <string_view>

namespace kiv {

std::string base64_encode(std::string_view bytes);
// The same, appended to `out` in place (no copy of a large text).
void append_base64(std::string& out, std::string_view bytes);

}  // namespace kiv
