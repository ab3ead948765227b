// Makes control characters of a text visible before it is shown.
#pragma once

#include <string>
#include <string_view>

namespace kiv {

// Whether line feeds and tabs are shown as they are (notices, warnings,
// the answer on a terminal) or made visible like every other control
// character (one-line texts such as the fields of the approval box).
enum class LineBreaks { escape, keep };

// Replaces U+0000..U+001F and U+007F..U+009F by "\x" and two lower-case hex
// digits; everything else is copied. With LineBreaks::keep, "\n" and "\t"
// are copied too. Invalid UTF-8 bytes become U+FFFD.
std::string escape_control_chars(std::string_view text, LineBreaks breaks = LineBreaks::escape);

// Removes the same control characters, keeping line ends: "\r\n" and a lone
// "\r" become "\n", and "\n" stays. For a text that is stored (a commit
// message), where a visible escape would be kept for good. Invalid UTF-8
// bytes become U+FFFD.
std::string drop_control_chars(std::string_view text);

// A secret as it may be shown: "***" below 11 characters, else the first 6
// characters, "…" and the last 4.
std::string mask_secret(std::string_view secret);

}  // namespace kiv
