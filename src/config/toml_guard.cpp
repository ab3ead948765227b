#include "config/toml_guard.h"

#include <cstdio>

#include "base/utf8.h"

namespace kiv {

namespace {

// Length of the run of `c` starting at `i`, counted up to 6: a delimiter
// and what may follow it never need more, and a long run of quotes is then
// looked at once, not once per delimiter it holds.
size_t run_of(std::string_view t, size_t i, char c) {
  size_t n = 0;
  while (n < 6 && i + n < t.size() && t[i + n] == c) ++n;
  return n;
}

// The first control character TOML allows nowhere (a tab, a line feed and a
// carriage return before a line feed aside).
std::optional<size_t> first_control_byte(std::string_view t) {
  for (size_t i = 0; i < t.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(t[i]);
    if (b == '\t' || b == '\n') continue;
    if (b == '\r' && i + 1 < t.size() && t[i + 1] == '\n') continue;
    if (b < 0x20 || b == 0x7f) return i;
  }
  return std::nullopt;
}

bool is_ascii(char c) { return static_cast<unsigned char>(c) < 0x80; }

class Transcoder {
 public:
  explicit Transcoder(std::string_view t) : t_(t) {}

  AsciiToml run() {
    if (auto at = first_control_byte(t_)) return fail(*at);
    // A byte-order mark may open the document.
    if (t_.substr(0, 3) == "\xEF\xBB\xBF") i_ = 3;
    while (i_ < t_.size() && !bad_) {
      char c = t_[i_];
      if (!is_ascii(c)) return fail(i_);
      if (c == '#') {
        comment();
      } else if (c == '"' || c == '\'') {
        // A string right after a string is never valid; where their quotes
        // differ, the copy's would run together into other delimiters.
        if (i_ == closed_at_ && c != closed_quote_) return fail(i_);
        if (run_of(t_, i_, c) >= 3)
          multi_line(c == '"');
        else
          one_line(c == '"');
      } else {
        out_ += c;
        ++i_;
      }
    }
    if (bad_) return fail(*bad_);
    return {std::move(out_), std::nullopt};
  }

 private:
  AsciiToml fail(size_t at) { return {std::string(), at}; }

  // One non-ASCII character at `i_` as an escape; false on invalid UTF-8.
  bool escape_char() {
    size_t start = i_;
    char32_t cp = utf8::decode(t_, i_);
    if (cp == 0xFFFD && t_.substr(start, i_ - start) != "\xEF\xBF\xBD") {
      bad_ = start;
      return false;
    }
    char buf[16];
    if (cp < 0x10000)
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(cp));
    else
      std::snprintf(buf, sizeof buf, "\\U%08X", static_cast<unsigned>(cp));
    out_ += buf;
    return true;
  }

  void comment() {
    while (i_ < t_.size() && t_[i_] != '\n') {
      if (is_ascii(t_[i_])) {
        out_ += t_[i_++];
        continue;
      }
      size_t start = i_;
      char32_t cp = utf8::decode(t_, i_);
      if (cp == 0xFFFD && t_.substr(start, i_ - start) != "\xEF\xBF\xBD") {
        bad_ = start;
        return;
      }
      out_ += '?';
    }
  }

  // One character of a string's content at `i_`: a basic string's escape
  // pair and its ASCII characters are copied; a literal string's backslash
  // and double quote are escaped; non-ASCII characters become escapes.
  bool content(bool basic) {
    char c = t_[i_];
    if (!is_ascii(c)) return escape_char();
    if (basic && c == '\\') {
      out_ += c;
      ++i_;
      if (i_ < t_.size()) {
        if (!is_ascii(t_[i_])) {
          bad_ = i_;
          return false;
        }
        out_ += t_[i_++];
      }
      return true;
    }
    if (!basic && (c == '\\' || c == '"')) out_ += '\\';
    out_ += c;
    ++i_;
    return true;
  }

  void one_line(bool basic) {
    const char quote = basic ? '"' : '\'';
    const size_t open = i_;
    out_ += '"';
    ++i_;
    while (i_ < t_.size() && t_[i_] != '\n') {
      if (t_[i_] == quote) {
        out_ += '"';
        ++i_;
        closed(quote);
        return;
      }
      if (!content(basic)) return;
    }
    bad_ = open;
  }

  // Ends at three quotes; up to two more right after them still belong to
  // the content.
  void multi_line(bool basic) {
    const char quote = basic ? '"' : '\'';
    out_ += "\"\"\"";
    i_ += 3;
    while (i_ < t_.size()) {
      size_t n = run_of(t_, i_, quote);
      if (n >= 3) {
        size_t extra = n <= 5 ? n - 3 : 0;
        out_.append(extra, quote);
        out_ += "\"\"\"";
        i_ += extra + 3;
        closed(quote);
        return;
      }
      if (n > 0) {
        // One or two quotes of the string's own kind are content: a double
        // quote stays one, and so does a single quote, which needs no escape
        // inside the basic string the copy writes.
        out_.append(n, quote);
        i_ += n;
        continue;
      }
      char c = t_[i_];
      if (c == '\n' || c == '\r' || c == '\t') {
        out_ += c;
        ++i_;
        continue;
      }
      if (!content(basic)) return;
    }
    // Left open: the library reports it.
  }

  // Notes that a string closed with `quote` just before `i_`.
  void closed(char quote) {
    closed_at_ = i_;
    closed_quote_ = quote;
  }

  std::string_view t_;
  size_t i_ = 0;
  size_t closed_at_ = std::string_view::npos;
  char closed_quote_ = 0;
  std::string out_;
  std::optional<size_t> bad_;
};

}  // namespace

AsciiToml ascii_toml(std::string_view text) { return Transcoder(text).run(); }

}  // namespace kiv
