/*
 * Turns a Session into compact JSON and reads it back strictly. Writing appends the fields in
 * fixed order through put_string, which escapes quotes, backslashes and control bytes. Reading
 * runs one Reader over the whole text: record walks an object key by key, hands each known key to
 * a per-field reader, skips unknown keys, and refuses duplicate or missing required fields. Every
 * error throws Error with a line and column computed by fail_at, and nesting is bounded through
 * enter and leave.
 */
#include "store/session_format.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"

namespace kiv {

// ---------------------------------------------------------------- writing

namespace {

const char kHex[] = "0123456789abcdef";

// Text that is not valid UTF-8 is first run through utf8::lossy; the copy is made only in that
// case. Bytes from 0x20 up, multibyte sequences included, are copied unescaped.
void put_string(std::string& out, std::string_view raw) {
  std::string fixed;
  std::string_view s = raw;
  if (!utf8::is_valid(raw)) {
    fixed = utf8::lossy(raw);
    s = fixed;
  }
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// Keys are written without escaping, so callers pass only plain ASCII field names.
void put_key(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

void put_tool_call(std::string& out, const ToolCall& call) {
  out += '{';
  put_key(out, "id");
  put_string(out, call.id);
  out += ',';
  put_key(out, "type");
  put_string(out, call.type);
  out += ',';
  put_key(out, "function");
  out += '{';
  put_key(out, "name");
  put_string(out, call.function.name);
  out += ',';
  put_key(out, "arguments");
  put_string(out, call.function.arguments);
  out += "}}";
}

// Absent optional fields are left out rather than written as null; an empty tool_calls list is
// still written as [], and the reader keeps the two apart.
void put_message(std::string& out, const StoredMessage& m) {
  out += '{';
  put_key(out, "role");
  put_string(out, m.role);
  if (m.content) {
    out += ',';
    put_key(out, "content");
    put_string(out, *m.content);
  }
  if (m.tool_calls) {
    out += ',';
    put_key(out, "tool_calls");
    out += '[';
    for (size_t i = 0; i < m.tool_calls->size(); ++i) {
      if (i) out += ',';
      put_tool_call(out, (*m.tool_calls)[i]);
    }
    out += ']';
  }
  if (m.tool_call_id) {
    out += ',';
    put_key(out, "tool_call_id");
    put_string(out, *m.tool_call_id);
  }
  out += '}';
}

}  // namespace

std::string session_to_json(const Session& s) {
  std::string out;
  out += '{';
  put_key(out, "id");
  put_string(out, s.id);
  out += ',';
  put_key(out, "cwd");
  put_string(out, s.cwd);
  out += ',';
  put_key(out, "model");
  put_string(out, s.model);
  out += ',';
  put_key(out, "created_ts");
  out += std::to_string(s.created_ts);
  out += ',';
  put_key(out, "updated_ts");
  out += std::to_string(s.updated_ts);
  out += ',';
  put_key(out, "title");
  put_string(out, s.title);
  out += ',';
  put_key(out, "history");
  out += '[';
  for (size_t i = 0; i < s.history.size(); ++i) {
    if (i) out += ',';
    put_message(out, s.history[i]);
  }
  out += "],";
  put_key(out, "todos");
  out += '[';
  for (size_t i = 0; i < s.todos.size(); ++i) {
    if (i) out += ',';
    out += '{';
    put_key(out, "text");
    put_string(out, s.todos[i].text);
    out += ',';
    put_key(out, "done");
    out += s.todos[i].done ? "true" : "false";
    out += '}';
  }
  out += "]}";
  return out;
}

// ---------------------------------------------------------------- reading

namespace {

// Keeps what kind of number was read so error messages can name it; only the member matching kind
// is set.
struct Number {
  enum Kind { unsigned_int, signed_int, floating } kind = unsigned_int;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// The 400-character buffer fits the widest fixed-notation double, about 309 integer digits.
// Integral finite values get ".0", so -0.0 prints as "-0.0".
std::string float_text(double v) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string text(buf, r.ptr);
  if (std::isfinite(v) && text.find('.') == std::string::npos) text += ".0";
  return text;
}

// The wording inside "invalid type" and "invalid value" messages, such as integer `-5` or floating
// point `2.5`.
std::string describe(const Number& n) {
  switch (n.kind) {
    case Number::unsigned_int: return "integer `" + std::to_string(n.u) + "`";
    case Number::signed_int: return "integer `" + std::to_string(n.i) + "`";
    case Number::floating: return "floating point `" + float_text(n.f) + "`";
  }
  return {};
}

// depth_ counts down from this and enter fails when it reaches 0, so 127 nested objects or lists
// are accepted and the 128th is refused.
constexpr int kMaxDepth = 128;

// A strict reader for the session records. Positions follow one rule: an
// error found at the current place points at the last character read; an
// error about the next character points at that character.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  // Only JSON white space may follow the session object; anything else is reported at that
  // character.
  Session document() {
    Session session = read_session();
    if (skip_ws() >= 0) peek_error("trailing characters");
    return session;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
  int depth_ = kMaxDepth;

  [[noreturn]] void fail_at(size_t idx, const std::string& message) const {
    size_t line = 1, start = 0;
    for (size_t k = 0; k < idx; ++k) {
      if (s_[k] == '\n') {
        ++line;
        start = k + 1;
      }
    }
    throw Error(message + " at line " + std::to_string(line) + " column " +
                std::to_string(idx - start));
  }
  [[noreturn]] void error(const std::string& message) const { fail_at(i_, message); }
  [[noreturn]] void peek_error(const std::string& message) const {
    // Clamped to the text's end so an error at end of input still points inside it.
    fail_at(std::min(s_.size(), i_ + 1), message);
  }

  // Cast through unsigned char so bytes from 0x80 up are positive and never taken for the -1 end
  // marker.
  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }

  int skip_ws() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
      ++i_;
    }
    return peek();
  }

  // Every object and sequence pairs enter with leave on normal exit; after a throw the Reader is
  // discarded, so no unwinding is needed.
  void enter() {
    if (--depth_ == 0) peek_error("recursion limit exceeded");
  }
  void leave() { ++depth_; }

  // Checks the rest of a literal whose first letter was consumed: "nul" at the end reports EOF,
  // while "nulx" reports expected ident.
  void ident(std::string_view rest) {
    for (char want : rest) {
      if (i_ >= s_.size()) error("EOF while parsing a value");
      if (s_[i_++] != want) error("expected ident");
    }
  }

  static bool is_digit(int c) { return c >= '0' && c <= '9'; }

  // Reads a number whose sign (when negative) was already consumed.
  Number number(bool positive) {
    // For a negative number start backs up over the consumed '-', so from_chars sees the sign.
    size_t start = positive ? i_ : i_ - 1;
    if (i_ >= s_.size()) error("EOF while parsing a value");
    int c = static_cast<unsigned char>(s_[i_++]);
    std::uint64_t sig = 0;
    bool overflow = false;
    // A leading zero followed by a digit, as in "01", is refused.
    if (c == '0') {
      if (is_digit(peek())) peek_error("invalid number");
    } else if (c >= '1' && c <= '9') {
      sig = static_cast<std::uint64_t>(c - '0');
      while (is_digit(peek())) {
        auto d = static_cast<std::uint64_t>(peek() - '0');
        // Stops accumulating before sig*10+d would pass the uint64 maximum; the remaining digits
        // are skipped and the number is read as a double, so 18446744073709551616 becomes
        // floating.
        if (!overflow && sig > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
        if (!overflow) sig = sig * 10 + d;
        ++i_;
      }
    } else {
      error("invalid number");
    }
    bool is_float = overflow;
    bool negative_exponent = false;
    if (peek() == '.') {
      is_float = true;
      ++i_;
      bool digit = false;
      while (is_digit(peek())) {
        ++i_;
        digit = true;
      }
      // A dot needs at least one digit after it: "1." and "1.e5" are refused.
      if (!digit) {
        if (peek() < 0) peek_error("EOF while parsing a value");
        peek_error("invalid number");
      }
    }
    if (peek() == 'e' || peek() == 'E') {
      is_float = true;
      ++i_;
      if (peek() == '+' || peek() == '-') negative_exponent = s_[i_++] == '-';
      if (i_ >= s_.size()) error("EOF while parsing a value");
      if (!is_digit(static_cast<unsigned char>(s_[i_++]))) error("invalid number");
      while (is_digit(peek())) ++i_;
    }
    Number n;
    if (!is_float) {
      if (positive) {
        n.kind = Number::unsigned_int;
        n.u = sig;
      } else if (sig == 0 || sig > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        n.kind = Number::floating;
        n.f = -static_cast<double>(sig);
      } else {
        n.kind = Number::signed_int;
        n.i = static_cast<std::int64_t>(0 - sig);
      }
      return n;
    }
    n.kind = Number::floating;
    std::string_view text = s_.substr(start, i_ - start);
    auto r = std::from_chars(text.data(), text.data() + text.size(), n.f);
    // Underflow with a negative exponent, as in 1e-400, reads as a signed zero; overflow such as
    // 1e400 is an error.
    if (r.ec == std::errc::result_out_of_range) {
      if (!negative_exponent) error("number out of range");
      n.f = positive ? 0.0 : -0.0;
    } else if (r.ec != std::errc() || !std::isfinite(n.f)) {
      error("number out of range");
    }
    return n;
  }

  void hex_escape(std::string& out) {
    auto hex4 = [&]() -> unsigned {
      // With fewer than four characters left, the position moves to the end so the error points
      // there.
      if (s_.size() - i_ < 4) {
        i_ = s_.size();
        error("EOF while parsing a string");
      }
      unsigned v = 0;
      for (int k = 0; k < 4; ++k) {
        char c = s_[i_++];
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else error("invalid escape");
        v = v * 16 + d;
      }
      return v;
    };
    unsigned n = hex4();
    if (n >= 0xDC00 && n <= 0xDFFF) error("lone leading surrogate in hex escape");
    if (n >= 0xD800 && n <= 0xDBFF) {
      if (peek() != '\\') {
        if (peek() < 0) error("EOF while parsing a string");
        // Steps over the wrong character so the error points at it.
        ++i_;
        error("unexpected end of hex escape");
      }
      ++i_;
      if (peek() != 'u') {
        if (peek() < 0) error("EOF while parsing a string");
        ++i_;
        error("unexpected end of hex escape");
      }
      ++i_;
      unsigned low = hex4();
      if (low < 0xDC00 || low > 0xDFFF) error("lone leading surrogate in hex escape");
      n = 0x10000 + ((n - 0xD800) << 10) + (low - 0xDC00);
    }
    utf8::append(out, static_cast<char32_t>(n));
  }

  // Reads a string whose opening quotation mark was consumed.
  std::string str() {
    // Copies each run of plain bytes in one append and stops at a quote, a backslash or a control
    // byte. Bytes from 0x80 up are not checked for UTF-8 here.
    std::string out;
    for (;;) {
      size_t run = i_;
      while (run < s_.size() && s_[run] != '"' && s_[run] != '\\' &&
             static_cast<unsigned char>(s_[run]) >= 0x20)
        ++run;
      out.append(s_.substr(i_, run - i_));
      i_ = run;
      if (i_ >= s_.size()) error("EOF while parsing a string");
      char c = s_[i_++];
      if (c == '"') return out;
      if (c != '\\') error("control character (\\u0000-\\u001F) found while parsing a string");
      if (i_ >= s_.size()) error("EOF while parsing a string");
      char letter = s_[i_++];
      // A zero result means the letter is not one of the one-character escapes.
      if (char simple = json_escaped_char(letter)) {
        out += simple;
      } else if (letter == 'u') {
        hex_escape(out);
      } else {
        error("invalid escape");
      }
    }
  }

  // Reads the value at hand (white space already skipped) far enough to name
  // it in an "invalid type" message. Objects and lists are not consumed.
  std::string found() {
    // Scalars are consumed while being described, so a malformed one reports its own syntax error
    // before any "invalid type" message can be built.
    switch (peek()) {
      case 'n': ++i_; ident("ull"); return "null";
      case 't': ++i_; ident("rue"); return "boolean `true`";
      case 'f': ++i_; ident("alse"); return "boolean `false`";
      case '-': ++i_; return describe(number(false));
      case '"': ++i_; return "string " + debug_quote(str());
      case '[': return "sequence";
      case '{': return "map";
      default:
        if (is_digit(peek())) return describe(number(true));
        peek_error("expected value");
    }
  }

  [[noreturn]] void invalid_type(const std::string& expected) {
    std::string what = found();
    error("invalid type: " + what + ", expected " + expected);
  }

  int value_start() {
    int c = skip_ws();
    if (c < 0) peek_error("EOF while parsing a value");
    return c;
  }

  void colon() {
    int c = skip_ws();
    if (c == ':') {
      ++i_;
      return;
    }
    if (c < 0) peek_error("EOF while parsing an object");
    peek_error("expected `:`");
  }

  // Walks an object; `on_key` is called with each key just after its
  // closing quotation mark and must read the colon and the value.
  template <class F>
  void object(const char* expected, F&& on_key) {
    // "{,": the comma is not accepted before the first key, so it fails with "key must be a
    // string". "{"a":1,}" fails with "trailing comma".
    if (value_start() != '{') invalid_type(expected);
    enter();
    ++i_;
    bool first = true;
    for (;;) {
      int c = skip_ws();
      if (c == '}') break;
      if (c == ',' && !first) {
        ++i_;
        c = skip_ws();
      } else if (c < 0) {
        peek_error("EOF while parsing an object");
      } else if (!first) {
        peek_error("expected `,` or `}`");
      }
      first = false;
      if (c == '}') peek_error("trailing comma");
      if (c < 0) peek_error("EOF while parsing a value");
      if (c != '"') peek_error("key must be a string");
      ++i_;
      std::string key = str();
      on_key(key);
    }
    // Consumes the closing brace that ended the loop.
    ++i_;
    leave();
  }

  template <class F>
  void sequence(F&& element) {
    // element must read its own value, leading white space included, as the typed readers do
    // through value_start.
    if (value_start() != '[') invalid_type("a sequence");
    enter();
    ++i_;
    bool first = true;
    for (;;) {
      int c = skip_ws();
      if (c == ']') break;
      if (c == ',' && !first) {
        ++i_;
        c = skip_ws();
      } else if (c < 0) {
        peek_error("EOF while parsing a list");
      } else if (!first) {
        peek_error("expected `,` or `]`");
      }
      first = false;
      if (c == ']') peek_error("trailing comma");
      if (c < 0) peek_error("EOF while parsing a value");
      element();
    }
    ++i_;
    leave();
  }

  // Skips a value of any shape, recursing through objects and lists. It stays fully checked and
  // depth-limited, so a malformed unknown field still fails the read.
  void ignore_value() {
    int c = value_start();
    switch (c) {
      case '{':
        object("", [&](const std::string&) {
          colon();
          ignore_value();
        });
        return;
      case '[': sequence([&] { ignore_value(); }); return;
      default: found();
    }
  }

  // Only an 'n' is taken as null; "nope" fails as a bad literal instead of falling through to the
  // typed reader.
  bool null_ahead() {
    if (skip_ws() != 'n') return false;
    ++i_;
    ident("ull");
    return true;
  }

  std::string string() {
    if (value_start() != '"') invalid_type("a string");
    ++i_;
    return str();
  }

  // Absent and null both leave the field empty.
  std::optional<std::string> opt_string() {
    if (null_ahead()) return std::nullopt;
    return string();
  }

  // Negative integers give "invalid value". Any floating number gives "invalid type": "-0", values
  // too large for uint64, and also 1.0.
  std::uint64_t u64() {
    int c = value_start();
    Number n;
    if (c == '-') {
      ++i_;
      n = number(false);
    } else if (is_digit(c)) {
      n = number(true);
    } else {
      invalid_type("u64");
    }
    if (n.kind == Number::signed_int) error("invalid value: " + describe(n) + ", expected u64");
    if (n.kind == Number::floating) error("invalid type: " + describe(n) + ", expected u64");
    return n.u;
  }

  bool boolean() {
    int c = value_start();
    if (c == 't') {
      ++i_;
      ident("rue");
      return true;
    }
    if (c == 'f') {
      ++i_;
      ident("alse");
      return false;
    }
    invalid_type("a boolean");
  }

  // Reads one record: `fields` are its keys in declaration order, `read`
  // reads the value of field k, `required` says which must be present.
  template <size_t N, class F>
  void record(const char* expected, const std::array<const char*, N>& fields,
              const std::array<bool, N>& required, F&& read) {
    // A duplicate known key is caught before its colon, so the error points at its closing quote.
    // Unknown keys may repeat. Missing fields are checked only after the whole object, and the
    // first in declaration order is the one reported.
    std::array<bool, N> seen{};
    object(expected, [&](const std::string& key) {
      size_t k = 0;
      while (k < N && key != fields[k]) ++k;
      if (k < N && seen[k]) error("duplicate field `" + key + "`");
      colon();
      if (k == N) {
        ignore_value();
        return;
      }
      read(k);
      seen[k] = true;
    });
    for (size_t k = 0; k < N; ++k) {
      if (required[k] && !seen[k]) error(std::string("missing field `") + fields[k] + "`");
    }
  }

  ToolCall tool_call() {
    ToolCall call;
    // All three fields are required, and function is itself a two-field record.
    record<3>("struct ToolCall", {"id", "type", "function"}, {true, true, true}, [&](size_t k) {
      switch (k) {
        case 0: call.id = string(); break;
        case 1: call.type = string(); break;
        case 2:
          record<2>("struct ToolCallFn", {"name", "arguments"}, {true, true}, [&](size_t j) {
            if (j == 0) call.function.name = string();
            else call.function.arguments = string();
          });
          break;
      }
    });
    return call;
  }

  StoredMessage message() {
    StoredMessage m;
    // Only role is required; a null tool_calls clears the list, while [] keeps an empty one,
    // matching what the writer emits.
    record<4>("struct StoredMessage", {"role", "content", "tool_calls", "tool_call_id"},
              {true, false, false, false}, [&](size_t k) {
                switch (k) {
                  case 0: m.role = string(); break;
                  case 1: m.content = opt_string(); break;
                  case 2:
                    if (null_ahead()) {
                      m.tool_calls.reset();
                    } else {
                      std::vector<ToolCall> calls;
                      sequence([&] { calls.push_back(tool_call()); });
                      m.tool_calls = std::move(calls);
                    }
                    break;
                  case 3: m.tool_call_id = opt_string(); break;
                }
              });
    return m;
  }

  TodoItem todo() {
    TodoItem item;
    record<2>("struct TodoItem", {"text", "done"}, {true, false}, [&](size_t k) {
      if (k == 0) item.text = string();
      else item.done = boolean();
    });
    return item;
  }

  Session read_session() {
    Session s;
    record<8>("struct Session",
              {"id", "cwd", "model", "created_ts", "updated_ts", "title", "history", "todos"},
              {true, true, true, true, true, true, true, false}, [&](size_t k) {
                switch (k) {
                  case 0: s.id = string(); break;
                  case 1: s.cwd = string(); break;
                  case 2: s.model = string(); break;
                  case 3: s.created_ts = u64(); break;
                  case 4: s.updated_ts = u64(); break;
                  case 5: s.title = string(); break;
                  case 6:
                    s.history.clear();
                    sequence([&] { s.history.push_back(message()); });
                    break;
                  case 7:
                    s.todos.clear();
                    sequence([&] { s.todos.push_back(todo()); });
                    break;
                }
              });
    return s;
  }
};

}  // namespace

// Uses a new Reader for each call; every failure throws and no partial Session is returned.
Session session_from_json(std::string_view text) { return Reader(text).document(); }

}  // namespace kiv
