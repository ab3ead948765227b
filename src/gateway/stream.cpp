#include "gateway/stream.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>

#include "base/json.h"
#include "base/utf8.h"

namespace kiv {

// ------------------------------------------------------------ event stream

namespace {

// Plain ASCII is checked eight bytes at a time; the rest by the full check.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ull) break;
  }
  for (; i < s.size() && static_cast<unsigned char>(s[i]) < 0x80; ++i) {
  }
  return i == s.size() || utf8::is_valid(s.substr(i));
}

// One complete line (without its line feed): adds its payload when it is a
// "data:" line.
void take_line(std::string_view line, std::vector<std::string>& out) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.size() < 5 || std::memcmp(line.data(), "data:", 5) != 0) return;
  line.remove_prefix(5);
  // Plain ASCII blanks are by far the usual case; other White_Space is
  // handled after decoding.
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  if (valid_utf8(line)) {
    if (!line.empty() && static_cast<unsigned char>(line.front()) >= 0x80) line = utf8::trim_start(line);
    else if (!line.empty() && (line.front() == '\v' || line.front() == '\f' || line.front() == '\r' ||
                               line.front() == '\n'))
      line = utf8::trim_start(line);
    out.emplace_back(line);
  } else {
    std::string decoded = utf8::lossy(line);
    out.emplace_back(utf8::trim_start(decoded));
  }
}

[[noreturn]] void line_too_long() {
  throw Error("事件行超过 16 MiB", ErrorKind::read).context("读取流式响应失败");
}

void take_bounded_line(std::string_view line, std::vector<std::string>& out) {
  if (line.size() > kMaxSseLineBytes) line_too_long();
  take_line(line, out);
}

}  // namespace

std::vector<std::string> sse_feed(std::string& buffer, std::string_view chunk) {
  std::vector<std::string> out;
  if (chunk.empty()) return out;
  if (buffer.empty()) {
    // Read straight from the chunk; only its unfinished tail is kept.
    size_t start = 0;
    while (const void* p = std::memchr(chunk.data() + start, '\n', chunk.size() - start)) {
      size_t nl = static_cast<const char*>(p) - chunk.data();
      take_bounded_line(chunk.substr(start, nl - start), out);
      start = nl + 1;
    }
    if (chunk.size() - start > kMaxSseLineBytes) line_too_long();
    buffer.assign(chunk.substr(start));
    return out;
  }
  size_t old = buffer.size();
  const void* first = std::memchr(chunk.data(), '\n', chunk.size());
  // The held line may not grow past the cap, finished or not.
  size_t first_end = first ? static_cast<size_t>(static_cast<const char*>(first) - chunk.data()) : chunk.size();
  if (old + first_end > kMaxSseLineBytes) line_too_long();
  buffer.append(chunk);
  if (!first) return out;
  size_t start = 0;
  const char* data = buffer.data();
  for (const void* p = data + old + first_end; p;
       p = std::memchr(data + start, '\n', buffer.size() - start)) {
    size_t nl = static_cast<const char*>(p) - data;
    take_bounded_line(std::string_view(data + start, nl - start), out);
    start = nl + 1;
  }
  if (buffer.size() - start > kMaxSseLineBytes) line_too_long();
  buffer.erase(0, start);
  return out;
}

// ------------------------------------------------------------ chunk parser

namespace {

// A strict JSON reader (RFC 8259, as the gateways write it) that fills the
// six stream records directly, without building a document: the streaming
// path reads one such payload per text fragment. Every value it does not
// need is still checked and skipped. Any wrong type, repeated key in a
// record, or malformed text makes the payload unreadable.
class ChunkParser {
 public:
  ChunkParser(std::string_view text, StreamChunk& out)
      : p_(text.data()), end_(text.data() + text.size()), out_(out) {}

  bool run() {
    ws();
    if (!object([&](std::string_view k) -> int {
          if (k == "choices") return 0;
          if (k == "usage") return 1;
          return -1;
        },
                [&](int field) { return field == 0 ? choices() : usage(); }))
      return false;
    ws();
    return p_ == end_;
  }

 private:
  static constexpr int kMaxDepth = 128;

  void ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool eat(char c) {
    ws();
    if (p_ != end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  bool peek(char c) {
    ws();
    return p_ != end_ && *p_ == c;
  }
  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
      return false;
    p_ += word.size();
    return true;
  }
  // A JSON null in place of an optional value: consumed, true.
  bool null_value() {
    ws();
    if (p_ != end_ && *p_ == 'n') return literal("null");
    return false;
  }

  // Length of the valid UTF-8 sequence at p (lead byte >= 0x80), or 0.
  size_t utf8_seq(const char* p) const {
    auto u = [&](size_t i) { return static_cast<unsigned char>(p[i]); };
    size_t left = static_cast<size_t>(end_ - p);
    unsigned char c = u(0);
    auto cont = [&](size_t i) { return i < left && (u(i) & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
      if (!cont(1) || !cont(2)) return 0;
      if (c == 0xE0 && u(1) < 0xA0) return 0;
      if (c == 0xED && u(1) > 0x9F) return 0;
      return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return 0;
      if (c == 0xF0 && u(1) < 0x90) return 0;
      if (c == 0xF4 && u(1) > 0x8F) return 0;
      return 4;
    }
    return 0;
  }

  int hex4(const char* p) const {
    if (end_ - p < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = p[i];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  // Reads a string (the opening quote is next). With `out`, its value is
  // stored there; `view` gets the raw text when it holds no escape.
  bool string(std::string* out, std::string_view* view = nullptr) {
    ws();
    if (p_ == end_ || *p_ != '"') return false;
    ++p_;
    const char* start = p_;
    bool escaped = false;
    if (out) out->clear();
    const char* run = p_;  // start of the plain run not yet copied
    while (true) {
      if (p_ == end_) return false;
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c < 0x80 && c != '\\') {
        ++p_;
        continue;
      }
      if (c >= 0x80) {
        size_t n = utf8_seq(p_);
        if (!n) return false;
        p_ += n;
        continue;
      }
      // An escape.
      escaped = true;
      if (out) out->append(run, p_);
      ++p_;
      if (p_ == end_) return false;
      char e = *p_++;
      if (char simple = json_escaped_char(e)) {
        if (out) out->push_back(simple);
      } else if (e == 'u') {
        int hi = hex4(p_);
        if (hi < 0) return false;
        p_ += 4;
        char32_t cp = static_cast<char32_t>(hi);
        if (hi >= 0xDC00 && hi <= 0xDFFF) return false;  // lone trailing surrogate
        if (hi >= 0xD800 && hi <= 0xDBFF) {
          if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return false;
          int lo = hex4(p_ + 2);
          if (lo < 0xDC00 || lo > 0xDFFF) return false;
          p_ += 6;
          cp = 0x10000 + ((static_cast<char32_t>(hi) - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
        }
        if (out) utf8::append(*out, cp);
      } else {
        return false;
      }
      run = p_;
    }
    if (out) {
      if (escaped)
        out->append(run, p_);
      else
        out->assign(start, p_);
    }
    if (view) *view = escaped ? std::string_view() : std::string_view(start, p_ - start);
    ++p_;  // closing quote
    return true;
  }

  enum class Num { unsigned_int, other };
  // Reads a number; an unsigned integer that fits 64 bits is `unsigned_int`.
  bool number(Num& kind, uint64_t& value) {
    ws();
    bool negative = false;
    if (p_ != end_ && *p_ == '-') {
      negative = true;
      ++p_;
    }
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    bool overflow = false;
    value = 0;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
        uint64_t d = static_cast<uint64_t>(*p_ - '0');
        if (value > (UINT64_MAX - d) / 10) overflow = true;
        value = value * 10 + d;
        ++p_;
      }
    }
    bool fraction = false;
    if (p_ != end_ && *p_ == '.') {
      fraction = true;
      ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      fraction = true;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    kind = negative || fraction || overflow ? Num::other : Num::unsigned_int;
    return true;
  }

  // Checks and skips any value.
  bool skip(int depth) {
    if (depth > kMaxDepth) return false;
    ws();
    if (p_ == end_) return false;
    switch (*p_) {
      case '"':
        return string(nullptr);
      case '{': {
        ++p_;
        if (eat('}')) return true;
        do {
          if (!string(nullptr) || !eat(':') || !skip(depth + 1)) return false;
        } while (eat(','));
        return eat('}');
      }
      case '[': {
        ++p_;
        if (eat(']')) return true;
        do {
          if (!skip(depth + 1)) return false;
        } while (eat(','));
        return eat(']');
      }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default: {
        Num k;
        uint64_t v;
        return number(k, v);
      }
    }
  }

  // Reads a record object. `field_of` maps a key to a known field (>= 0,
  // below 32) or -1; `read` reads the value of a known field; other values
  // are skipped. A key seen twice fails.
  template <class FieldOf, class Read>
  bool object(FieldOf field_of, Read read) {
    if (!eat('{')) return false;
    if (eat('}')) return true;
    uint32_t seen = 0;
    // Other keys seen so far, for the duplicate check; records rarely have
    // more than a handful.
    std::array<std::string_view, 12> few;
    size_t n_few = 0;
    std::vector<std::string_view> more;
    do {
      std::string_view view;
      ws();
      const char* key_start = p_;
      if (!string(nullptr, &view)) return false;
      if (view.data() == nullptr) {
        // The key had escapes: read it again decoded, and keep that.
        p_ = key_start;
        decoded_keys_.emplace_back();
        if (!string(&decoded_keys_.back())) return false;
        view = decoded_keys_.back();
      }
      if (!eat(':')) return false;
      int f = field_of(view);
      if (f >= 0) {
        if (seen & (1u << f)) return false;
        seen |= 1u << f;
        if (!read(f)) return false;
      } else {
        for (size_t i = 0; i < n_few; ++i)
          if (few[i] == view) return false;
        for (std::string_view o : more)
          if (o == view) return false;
        if (n_few < few.size())
          few[n_few++] = view;
        else
          more.push_back(view);
        if (!skip(2)) return false;
      }
    } while (eat(','));
    return eat('}');
  }

  // An array whose every element is a record read by `element`.
  template <class Element>
  bool array(Element element) {
    if (!eat('[')) return false;
    if (eat(']')) return true;
    do {
      if (!element()) return false;
    } while (eat(','));
    return eat(']');
  }

  bool choices() {
    if (!peek('[')) return false;  // null and other types are unreadable
    return array([&] {
      out_.choices.emplace_back();
      StreamChoice& choice = out_.choices.back();
      return object(
          [](std::string_view k) -> int {
            if (k == "delta") return 0;
            if (k == "finish_reason") return 1;
            return -1;
          },
          [&](int f) {
            if (f == 0) return delta(choice.delta);
            if (null_value()) return true;
            choice.finish_reason.emplace();
            return string(&*choice.finish_reason);
          });
    });
  }

  bool delta(Delta& d) {
    if (!peek('{')) return false;
    return object(
        [](std::string_view k) -> int {
          if (k == "content") return 0;
          if (k == "tool_calls") return 1;
          return -1;
        },
        [&](int f) {
          if (null_value()) return true;
          if (f == 0) {
            d.content.emplace();
            return string(&*d.content);
          }
          if (!peek('[')) return false;
          d.tool_calls.emplace();
          return array([&] {
            d.tool_calls->emplace_back();
            return tool_call(d.tool_calls->back());
          });
        });
  }

  bool tool_call(ToolCallDelta& t) {
    return object(
        [](std::string_view k) -> int {
          if (k == "index") return 0;
          if (k == "id") return 1;
          if (k == "function") return 2;
          return -1;
        },
        [&](int f) {
          if (f == 0) {
            Num kind;
            uint64_t v;
            if (!peek('-') && (p_ == end_ || *p_ < '0' || *p_ > '9')) return false;
            if (!number(kind, v) || kind != Num::unsigned_int) return false;
            t.index = v;
            return true;
          }
          if (null_value()) return true;
          if (f == 1) {
            t.id.emplace();
            return string(&*t.id);
          }
          if (!peek('{')) return false;
          t.function.emplace();
          FnDelta& fn = *t.function;
          return object(
              [](std::string_view k) -> int {
                if (k == "name") return 0;
                if (k == "arguments") return 1;
                return -1;
              },
              [&](int g) {
                if (null_value()) return true;
                std::optional<std::string>& slot = g == 0 ? fn.name : fn.arguments;
                slot.emplace();
                return string(&*slot);
              });
        });
  }

  bool usage() {
    if (null_value()) return true;
    if (!peek('{')) return false;
    out_.usage.emplace();
    return object([](std::string_view k) { return k == "prompt_tokens" ? 0 : -1; },
                  [&](int) {
                    if (null_value()) return true;
                    Num kind;
                    uint64_t v;
                    if (!peek('-') && (p_ == end_ || *p_ < '0' || *p_ > '9')) return false;
                    if (!number(kind, v) || kind != Num::unsigned_int || v > UINT32_MAX) return false;
                    out_.usage->prompt_tokens = static_cast<uint32_t>(v);
                    return true;
                  });
  }

  const char* p_;
  const char* end_;
  StreamChunk& out_;
  std::deque<std::string> decoded_keys_;
};

}  // namespace

bool try_parse_stream_chunk(std::string_view payload, StreamChunk& out) {
  out = StreamChunk{};
  ChunkParser parser(payload, out);
  bool ok = parser.run();
  if (!ok) out = StreamChunk{};
  return ok;
}

// ------------------------------------------------------------- assembling

namespace {
// How far past the slots gathered before a payload an index may point. A
// larger one would make the client allocate on the peer's say-so.
constexpr uint64_t kMaxIndexGap = 1024;
}  // namespace

bool StreamAssembler::feed(std::string_view bytes, const TextCallback& on_text) {
  if (done_) return true;
  std::vector<std::string> payloads = sse_feed(buffer_, bytes);
  StreamChunk chunk;
  for (const std::string& p : payloads) {
    if (p == "[DONE]") {
      done_ = true;
      buffer_.clear();
      return true;
    }
    if (!try_parse_stream_chunk(p, chunk)) continue;
    apply(chunk, on_text);
  }
  return false;
}

bool StreamAssembler::apply(const StreamChunk& chunk, const TextCallback& on_text) {
  const Delta* delta = chunk.choices.empty() ? nullptr : &chunk.choices.front().delta;
  size_t call_bytes = 0;
  if (delta && delta->tool_calls) {
    // Refuse the whole payload before anything of it is used. The bound is
    // taken from the slots that existed before this payload, so that its
    // own deltas cannot walk it upwards.
    const uint64_t before = slots_.size();
    for (const ToolCallDelta& d : *delta->tool_calls) {
      if (d.index > before + kMaxIndexGap || d.index >= kMaxToolCallsPerReply) return false;
      if (d.id) call_bytes += d.id->size();
      if (d.function && d.function->name) call_bytes += d.function->name->size();
      if (d.function && d.function->arguments) call_bytes += d.function->arguments->size();
    }
  }
  // A reply past its caps ends the request before any of this payload is
  // used: what was read so far is dropped with it.
  if (delta && delta->content && delta->content->size() > kMaxReplyTextBytes - text_.size())
    throw Error("回复的文本超过 8 MiB", ErrorKind::read).context("读取流式响应失败");
  if (call_bytes > kMaxReplyToolCallBytes - tool_call_bytes_)
    throw Error("回复的工具调用超过 8 MiB", ErrorKind::read).context("读取流式响应失败");
  tool_call_bytes_ += call_bytes;
  if (chunk.usage && chunk.usage->prompt_tokens) prompt_tokens_ = chunk.usage->prompt_tokens;
  for (const StreamChoice& c : chunk.choices)
    if (c.finish_reason) finished_ = true;
  if (!delta) return true;
  if (delta->content) {
    text_ += *delta->content;
    if (on_text) on_text(*delta->content);
  }
  if (delta->tool_calls) {
    for (const ToolCallDelta& d : *delta->tool_calls) {
      while (slots_.size() <= d.index) slots_.emplace_back();
      Slot& slot = slots_[d.index];
      if (d.id) slot.id += *d.id;
      if (d.function) {
        if (d.function->name) slot.name += *d.function->name;
        if (d.function->arguments) slot.arguments += *d.function->arguments;
      }
    }
  }
  return true;
}

bool StreamAssembler::ended_inside_event() const {
  if (done_ || buffer_.size() < 5 || std::memcmp(buffer_.data(), "data:", 5) != 0) return false;
  // A closing "data: [DONE]" that only lacks its line feed ends the stream
  // as planned; any other unfinished data line means the body was cut.
  std::string rest = buffer_ + "\n";
  std::string scratch;
  std::vector<std::string> last = sse_feed(scratch, rest);
  return !(last.size() == 1 && last[0] == "[DONE]");
}

ChatCompletion StreamAssembler::finish() {
  ChatCompletion out;
  out.text = std::move(text_);
  for (Slot& s : slots_) {
    if (s.name.empty()) continue;
    out.tool_calls.push_back(ToolCall{std::move(s.id), "function",
                                      ToolCallFn{std::move(s.name), std::move(s.arguments)}});
  }
  out.prompt_tokens = prompt_tokens_;
  slots_.clear();
  buffer_.clear();
  return out;
}

}  // namespace kiv
