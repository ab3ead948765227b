#include "base/json.h"

#include <optional>

namespace kiv {

namespace {

// The offset of the bracket that opens level kMaxJsonDepth + 1, with its
// line and column as the parser counts them; nothing when no value of the
// text goes that deep. Brackets inside strings do not count.
std::optional<nlohmann::detail::position_t> too_deep_at(std::string_view text) {
  size_t depth = 0, line = 0, column = 0;
  bool in_string = false, escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    ++column;
    if (c == '\n') {
      ++line;
      column = 0;
    }
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return nlohmann::detail::position_t{i, column, line};
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

}  // namespace

json parse_json(std::string_view text, const json::parser_callback_t& callback) {
  if (auto at = too_deep_at(text)) {
    // A syntax error before that bracket is the one to report: the text up
    // to it is parsed first, and only its running out counts as too deep.
    try {
      json prefix = json::parse(text.substr(0, at->chars_read_total), callback);
      (void)prefix;
    } catch (const json::parse_error& e) {
      if (e.byte <= at->chars_read_total) throw;
    }
    nlohmann::detail::position_t pos{at->chars_read_total + 1, at->chars_read_current_line, at->lines_read};
    throw json::parse_error::create(101, pos, "recursion limit exceeded", nullptr);
  }
  return json::parse(text, callback);
}

json parse_json_or_discarded(std::string_view text) noexcept {
  try {
    return parse_json(text);
  } catch (const std::exception&) {
    return json(json::value_t::discarded);
  }
}

std::string dump_compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string dump_compact(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string dump_pretty(const json& value) {
  return value.dump(2, ' ', false, json::error_handler_t::replace);
}

}  // namespace kiv
