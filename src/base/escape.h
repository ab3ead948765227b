// Makes control characters of a text visible before it is shown.
#pragma once

#include <string>
#include <string_view>

namespace kiv {

// Replaces U+0000..U+001F and U+007F..U+009F by "\x" and two lower-case hex
// digits; everything else is copied. Invalid UTF-8 bytes become U+FFFD.
std::string escape_control_chars(std::string_view text);

}  // namespace kiv
