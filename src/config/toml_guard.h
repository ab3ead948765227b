// A check run on TOML text before toml++ sees it.
#pragma once

#include <optional>
#include <string_view>

namespace kiv {

// The byte offset of the first byte that makes the text invalid TOML 1.0
// before any parsing: a non-ASCII byte outside every string and comment, a
// control character (tab, line feed and CRLF aside) anywhere, or the quote
// of a one-line string left open; nothing when there is none. The TOML
// library reaches undefined behaviour on some non-ASCII characters where it
// looks for white space (CJK punctuation such as "、", unassigned code
// points), so callers treat such text as malformed without parsing it.
std::optional<size_t> non_ascii_outside_strings(std::string_view text);

}  // namespace kiv
