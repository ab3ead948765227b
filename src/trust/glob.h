// Shell-style glob patterns for permission rules: "*" and "?" cross "/",
// bracket classes (negated with "!"), brace alternatives, "**" as zero or
// more whole path components, and "\" escaping the next character. Matching
// is case-sensitive and must cover the whole text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

class GlobPattern {
 public:
  // Compiles a pattern; nothing for an unclosed class or alternation, an
  // inverted range or a trailing lone backslash.
  static std::optional<GlobPattern> compile(std::string_view pattern);

  bool matches(std::string_view text) const;
  const std::string& source() const { return source_; }

 private:
  struct Range {
    char32_t lo, hi;
  };
  struct State {
    enum Type { Char, Any, Class, Split, Match } type = Match;
    char32_t ch = 0;
    int cls = -1;
    int out = -1;
    int out1 = -1;
  };
  struct CharClass {
    bool negated = false;
    std::vector<Range> ranges;
    bool contains(char32_t c) const;
  };
  friend class GlobBuilder;

  std::string source_;
  std::vector<State> states_;
  std::vector<CharClass> classes_;
  int start_ = 0;
  // ASCII text every match ends with (the pattern's literal tail).
  std::string tail_;
  // For an automaton of at most 64 states: per state, the states reached
  // from it through splits, as bits; empty for a larger automaton.
  std::vector<uint64_t> closure_;
  uint64_t accepting_ = 0;
};

}  // namespace kiv
