// JSON helpers. Objects built at run time use nlohmann::json, whose objects
// keep their keys in ascending byte order; fixed records are written with
// nlohmann::ordered_json in their field order.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/json_fwd.h"

namespace kiv {

// Values from outside (model output, tool and MCP replies, files) nested
// deeper than this are refused: writing one out again recurses once per
// level and would run out of stack.
inline constexpr size_t kMaxJsonDepth = 128;

// The one reader of JSON text from outside: json::parse (with the optional
// callback), and a parse error "recursion limit exceeded" at the bracket
// that opens level kMaxJsonDepth + 1. Throws json::parse_error (also for a
// syntax error before that bracket) and json::out_of_range.
json parse_json(std::string_view text, const json::parser_callback_t& callback = nullptr);
// The same; a discarded value instead of any error.
json parse_json_or_discarded(std::string_view text) noexcept;

// The character a one-letter escape in a JSON string stands for ('\n' for
// 'n', '"' for '"' …), or 0 for any other letter ('u' included).
constexpr char json_escaped_char(char letter) {
  switch (letter) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return 0;
  }
}

// Compact text; invalid UTF-8 in strings is replaced by U+FFFD, never thrown.
std::string dump_compact(const json& value);
std::string dump_compact(const ordered_json& value);

// Indented text (two blanks), as shown to people.
std::string dump_pretty(const json& value);

}  // namespace kiv
