// A check run on TOML text before toml++ sees it.
#pragma once

#include <optional>
#include <string_view>

namespace kiv {

// The byte offset of the first non-ASCII byte that stands outside every
// string and comment, or nothing. Such text is never valid TOML 1.0, and the
// TOML library reaches undefined behaviour on some of these characters (CJK
// punctuation such as "、" among them), so callers treat it as malformed
// without parsing it.
std::optional<size_t> non_ascii_outside_strings(std::string_view text);

}  // namespace kiv
