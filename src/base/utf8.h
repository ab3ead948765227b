// UTF-8 text helpers. Texts are std::string holding UTF-8 bytes; "characters"
// are Unicode scalar values (code points).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::utf8 {

bool is_valid(std::string_view s);

// Valid UTF-8 with every maximal invalid subsequence replaced by U+FFFD.
// Returns the input unchanged when it is already valid.
std::string lossy(std::string_view s);

// Number of characters. The text must be valid UTF-8.
size_t char_count(std::string_view s);

// The first `n` characters (the whole text when it has fewer).
std::string_view take_chars(std::string_view s, size_t n);

// Byte offset just after the first `n` characters (s.size() when fewer).
size_t byte_offset_of_char(std::string_view s, size_t n);

// Largest character boundary not after byte `n`.
size_t floor_boundary(std::string_view s, size_t n);

// Decodes the character starting at `pos`; advances `pos`. For invalid
// bytes returns U+FFFD and advances one byte.
char32_t decode(std::string_view s, size_t& pos);

void append(std::string& out, char32_t cp);

// Unicode White_Space property.
bool is_white_space(char32_t cp);

// The pieces of `s` between runs of Unicode white space, at most
// `max_words` of them (the rest of the text is not looked at).
std::vector<std::string_view> split_white_space(std::string_view s, size_t max_words = SIZE_MAX);

// Trims White_Space characters at both ends / at the start / at the end.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Terminal display width: East Asian wide and fullwidth characters count 2,
// combining marks and other zero-width characters 0, control characters 0.
size_t display_width(std::string_view s);
size_t char_width(char32_t cp);

// Full Unicode lower-casing (multi-character mappings and the final sigma
// rule included).
std::string to_lower(std::string_view s);

// Lower-cases ASCII letters only.
std::string ascii_lower(std::string_view s);

}  // namespace kiv::utf8
