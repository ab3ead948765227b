/*
 * Tests parse_json and parse_json_or_discarded. Nesting is capped at kMaxJsonDepth wherever the
 * deep part sits, errors carry the parser's line and column, and brackets inside strings do not
 * count toward depth. A callback sees each parse event.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <string>

namespace kiv {
namespace {

// Builds depth opening brackets, then inner, then depth closing brackets: nested(2, "1") is
// "[[1]]".
std::string nested(size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// Gives the exception text of a failed parse, or "(no error)" when parsing succeeds, so each case
// compares whole messages.
std::string error_of(std::string_view text) {
  try {
    parse_json(text);
  } catch (const json::exception& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(ParseJson, DepthIsBoundedWhereverTheBracketsAre) {
  // Exactly kMaxJsonDepth levels still parse and print back unchanged; one more level is refused.
  EXPECT_EQ(dump_compact(parse_json(nested(kMaxJsonDepth, "1"))), nested(kMaxJsonDepth, "1"));
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {nested(kMaxJsonDepth + 1),
       "[json.exception.parse_error.101] parse error at line 1, column 129: recursion limit exceeded"},
      {"{\"a\":\n" + nested(100000), "[json.exception.parse_error.101] parse error at line 2, column 128: recursion limit exceeded"},
      // A syntax error before the deep part is the one reported.
      {"[1,,]" + nested(200), "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while parsing value - unexpected ','; expected '[', '{', or a literal"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text.substr(0, 20);
  // Brackets inside strings are text.
  const std::string in_string = "[\"" + std::string(500, '[') + "\\\"{\"]";
  // The string holds 500 '[', an escaped quote and a '{', which makes 502 characters.
  EXPECT_EQ(parse_json(in_string)[0].get<std::string>().size(), 502u);
  EXPECT_TRUE(parse_json_or_discarded(nested(kMaxJsonDepth + 1)).is_discarded());
  EXPECT_TRUE(parse_json_or_discarded("{").is_discarded());
  EXPECT_EQ(parse_json_or_discarded(" {\"k\":[true]} "), json({{"k", {true}}}));
}

TEST(ParseJson, CallbackSeesEveryEvent) {
  int keys = 0;
  json v = parse_json(R"({"a":1,"b":{"c":2}})", [&](int, json::parse_event_t event, json&) {
    // The keys a, b and c each raise one key event, so three are counted.
    if (event == json::parse_event_t::key) ++keys;
    return true;
  });
  EXPECT_EQ(keys, 3);
  EXPECT_EQ(v["b"]["c"], 2);
}

}  // namespace
}  // namespace kiv
