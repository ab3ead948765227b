#include "config/mcp_entries.h"
#include "config/toml_guard.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/error.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "config/config.h"
#include "config/toml.h"

namespace kiv {

namespace {

using Path = std::vector<std::string>;

// ---------------------------------------------------------------------------
// A statement scanner for TOML text that toml++ has already accepted. It only
// finds where each header and key/value statement lies and which key path it
// names; values are skipped, not read.

struct Statement {
  enum Kind { header, array_header, keyval } kind;
  Path path;     // table path of a header; table path + key of a key/value
  size_t begin;  // start of its first line
  size_t end;    // just after its last line's line feed (or the text's end)
};

class Scanner {
 public:
  explicit Scanner(std::string_view text) : t_(text) {}

  std::vector<Statement> run() {
    std::vector<Statement> out;
    Path table;
    if (t_.substr(0, 3) == "\xEF\xBB\xBF") p_ = bom_ = 3;
    for (;;) {
      skip_blanks();
      if (p_ >= t_.size()) break;
      char c = t_[p_];
      if (c == '\n' || c == '\r') {
        ++p_;
        continue;
      }
      if (c == '#') {
        skip_to_eol();
        continue;
      }
      size_t begin = line_start(p_);
      if (c == '[') {
        bool array = p_ + 1 < t_.size() && t_[p_ + 1] == '[';
        p_ += array ? 2 : 1;
        table = key_path();
        skip_blanks();
        p_ += array ? 2 : 1;  // "]" or "]]"
        finish_line();
        out.push_back({array ? Statement::array_header : Statement::header, table, begin, p_});
      } else {
        Path key = key_path();
        skip_blanks();
        ++p_;  // "="
        skip_value();
        finish_line();
        Path full = table;
        full.insert(full.end(), key.begin(), key.end());
        out.push_back({Statement::keyval, std::move(full), begin, p_});
      }
    }
    return out;
  }

 private:
  bool at(std::string_view s) const { return t_.substr(p_, s.size()) == s; }

  void skip_blanks() {
    while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t')) ++p_;
  }

  void skip_to_eol() {
    while (p_ < t_.size() && t_[p_] != '\n') ++p_;
  }

  // Past the rest of the line (blanks, a comment) and its line feed.
  void finish_line() {
    skip_to_eol();
    if (p_ < t_.size()) ++p_;
  }

  // A byte order mark stays out of every statement.
  size_t line_start(size_t pos) const {
    size_t nl = pos == 0 ? std::string_view::npos : t_.rfind('\n', pos - 1);
    return nl == std::string_view::npos ? bom_ : nl + 1;
  }

  Path key_path() {
    Path path;
    for (;;) {
      skip_blanks();
      path.push_back(key_part());
      skip_blanks();
      if (p_ < t_.size() && t_[p_] == '.') {
        ++p_;
        continue;
      }
      return path;
    }
  }

  static bool is_bare(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  }

  std::string key_part() {
    std::string out;
    if (p_ < t_.size() && t_[p_] == '"') {
      ++p_;
      while (p_ < t_.size() && t_[p_] != '"') {
        if (t_[p_] == '\\') {
          escape(out);
        } else {
          out += t_[p_++];
        }
      }
      ++p_;
    } else if (p_ < t_.size() && t_[p_] == '\'') {
      ++p_;
      while (p_ < t_.size() && t_[p_] != '\'') out += t_[p_++];
      ++p_;
    } else {
      while (p_ < t_.size() && is_bare(t_[p_])) out += t_[p_++];
    }
    return out;
  }

  void escape(std::string& out) {
    ++p_;  // the backslash
    char c = p_ < t_.size() ? t_[p_++] : '\0';
    switch (c) {
      case 'b': out += '\b'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'f': out += '\f'; break;
      case 'r': out += '\r'; break;
      case 'e': out += '\x1b'; break;
      case 'u':
      case 'U':
      case 'x': {
        size_t digits = c == 'u' ? 4 : c == 'U' ? 8 : 2;
        char32_t cp = 0;
        for (size_t i = 0; i < digits && p_ < t_.size(); ++i, ++p_) {
          char h = t_[p_];
          cp = cp * 16 + static_cast<char32_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
        }
        utf8::append(out, cp);
        break;
      }
      default: out += c; break;
    }
  }

  // Skips one value: strings of all four kinds, arrays and inline tables
  // (which may span lines), and bare scalars up to the end of the line.
  void skip_value() {
    int depth = 0;
    while (p_ < t_.size()) {
      if (at("\"\"\"") || at("'''")) {
        char q = t_[p_];
        p_ += 3;
        while (p_ < t_.size()) {
          if (q == '"' && t_[p_] == '\\') {
            p_ += 2;
          } else if (at(q == '"' ? "\"\"\"" : "'''")) {
            p_ += 3;
            for (int extra = 0; extra < 2 && p_ < t_.size() && t_[p_] == q; ++extra) ++p_;
            break;
          } else {
            ++p_;
          }
        }
        continue;
      }
      char c = t_[p_];
      if (c == '"' || c == '\'') {
        ++p_;
        while (p_ < t_.size() && t_[p_] != c && t_[p_] != '\n') {
          if (c == '"' && t_[p_] == '\\') ++p_;
          ++p_;
        }
        ++p_;
      } else if (c == '[' || c == '{') {
        ++depth;
        ++p_;
      } else if (c == ']' || c == '}') {
        --depth;
        ++p_;
      } else if (c == '#') {
        if (depth == 0) return;
        skip_to_eol();
      } else if (c == '\n') {
        if (depth == 0) return;
        ++p_;
      } else {
        ++p_;
      }
    }
  }

  std::string_view t_;
  size_t p_ = 0;
  size_t bom_ = 0;
};

bool has_prefix(const Path& path, const Path& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

bool is_header(const Statement& s) { return s.kind != Statement::keyval; }

// ---------------------------------------------------------------------------
// Writing TOML text.

std::string toml_string(std::string_view raw) {
  static const char hex[] = "0123456789ABCDEF";
  std::string s = utf8::lossy(raw);
  std::string out = "\"";
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string toml_key(std::string_view key) {
  bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  });
  return bare ? std::string(key) : toml_string(key);
}

// Variables in the order of their first occurrence, each with its last value.
EnvPairs merge_env(const EnvPairs& env) {
  EnvPairs out;
  for (const auto& [key, value] : env) {
    std::string k = utf8::lossy(key);
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == k; });
    if (it == out.end())
      out.emplace_back(k, utf8::lossy(value));
    else
      it->second = utf8::lossy(value);
  }
  return out;
}

std::string entry_text(const std::string& name, const std::string& command,
                        const std::vector<std::string>& args, const EnvPairs& env) {
  std::string header = "mcp.servers." + toml_key(name);
  std::string out = "[" + header + "]\ncommand = " + toml_string(command) + "\n";
  if (!args.empty()) {
    out += "args = [";
    for (size_t i = 0; i < args.size(); ++i) {
      if (i) out += ", ";
      out += toml_string(args[i]);
    }
    out += "]\n";
  }
  if (!env.empty()) {
    out += "\n[" + header + ".env]\n";
    for (const auto& [key, value] : env) out += toml_key(key) + " = " + toml_string(value) + "\n";
  }
  return out;
}

toml::table entry_table(const std::string& command, const std::vector<std::string>& args,
                        const EnvPairs& env) {
  toml::table entry;
  entry.insert("command", utf8::lossy(command));
  if (!args.empty()) {
    toml::array list;
    for (const auto& a : args) list.push_back(utf8::lossy(a));
    entry.insert("args", std::move(list));
  }
  if (!env.empty()) {
    toml::table vars;
    for (const auto& [key, value] : env) vars.insert_or_assign(key, value);
    entry.insert("env", std::move(vars));
  }
  return entry;
}

// ---------------------------------------------------------------------------
// Reading and checking the file.

std::string describe(const toml::parse_error& e) {
  std::string out(e.description());
  out += " (line " + std::to_string(e.source().begin.line) + ", column " +
         std::to_string(e.source().begin.column) + ")";
  return out;
}

std::optional<toml::table> parse_toml(std::string_view text, std::string* error) {
  AsciiToml ascii = ascii_toml(text);
  if (auto at = ascii.bad) {
    if (error) {
      size_t line = 1, column = 1;
      for (size_t i = 0; i < *at; ++i) {
        if (text[i] == '\n') {
          ++line;
          column = 1;
        } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
          ++column;
        }
      }
      bool non_ascii = static_cast<unsigned char>(text[*at]) >= 0x80;
      *error = std::string(non_ascii ? "非 ASCII 字符只能出现在字符串或注释里(或不是 UTF-8)"
                                     : "控制字符或未闭合的字符串") +
               " (line " + std::to_string(line) + ", column " + std::to_string(column) + ")";
    }
    return std::nullopt;
  }
  try {
    return toml::parse(ascii.text);
  } catch (const toml::parse_error& e) {
    if (error) *error = describe(e);
    return std::nullopt;
  }
}

// A header table or a table made by dotted keys; not a value, an inline
// table or an array of tables.
toml::table* plain_table(toml::node* node) {
  toml::table* t = node ? node->as_table() : nullptr;
  return t && !t->is_inline() ? t : nullptr;
}

using Range = std::pair<size_t, size_t>;

// The text with the byte ranges removed and `insert` placed at `at`.
std::string splice(std::string_view text, std::vector<Range> ranges, size_t at,
                   std::string_view insert) {
  std::sort(ranges.begin(), ranges.end());
  std::string out;
  size_t pos = 0;
  auto copy_to = [&](size_t limit) {
    // Copies text[pos, limit) outside the removed ranges.
    for (const auto& [b, e] : ranges) {
      if (e <= pos || b >= limit) continue;
      if (b > pos) out.append(text.substr(pos, b - pos));
      pos = std::max(pos, std::min(e, limit));
    }
    if (limit > pos) out.append(text.substr(pos, limit - pos));
    pos = std::max(pos, limit);
  };
  if (!insert.empty()) {
    copy_to(at);
    out.append(insert);
  }
  copy_to(text.size());
  return out;
}

// The end of a header's body: after its last key/value statement that stays,
// or after the header line itself.
size_t body_end(const std::vector<Statement>& stmts, size_t header, const std::vector<bool>& gone) {
  size_t end = stmts[header].end;
  for (size_t i = header + 1; i < stmts.size() && !is_header(stmts[i]); ++i)
    if (!gone[i]) end = stmts[i].end;
  return end;
}

// Start of the blank (white-space only) line directly before `pos`, the
// one that sets a table apart; `pos` when there is none. Blank lines above
// it are the user's layout and stay.
size_t blank_line_before(std::string_view text, size_t pos) {
  if (pos == 0) return pos;
  size_t prev = pos - 1 == 0 ? std::string_view::npos : text.rfind('\n', pos - 2);
  size_t start = prev == std::string_view::npos ? 0 : prev + 1;
  std::string_view line = text.substr(start, pos - start);
  return line.find_first_not_of(" \t\r\n") == std::string_view::npos ? start : pos;
}

// Where the text of a removed statement run ends when comments and blank
// lines follow it up to `next` (the next statement's start, or the text's
// end). The comments belong to the run: a table lasts until the next
// header, and so does anything written under it. Only the comment block
// after the last blank line, which leads into the next statement (or closes
// the file), stays; and when `next` is a table header with no blank line
// before it, the comments standing directly above it are that table's.
size_t run_end(std::string_view text, size_t end, size_t next, bool next_is_table) {
  size_t pos = end, blank = std::string_view::npos;
  while (pos < next) {
    size_t eol = text.find('\n', pos);
    size_t stop = eol == std::string_view::npos || eol >= next ? next : eol + 1;
    std::string_view line = text.substr(pos, stop - pos);
    if (line.find_first_not_of(" \t\r\n") == std::string_view::npos) blank = pos;
    pos = stop;
  }
  if (blank != std::string_view::npos) return blank;
  return next_is_table ? end : next;
}

// The statements of entry `name` (its header tables with their bodies, and
// key/values whose path lies under it) as removed byte ranges; marks them in
// `gone`. Each run of removed statements goes with the comments inside it
// and after it (see run_end). A run that opens with a table takes the blank
// line before it along, except when it is the first statement of the entry
// and `keep_first_place` is set (the new entry then takes its place).
// Returns the index of the first one.
std::optional<size_t> entry_ranges(std::string_view text, const std::vector<Statement>& stmts,
                                   const std::string& name, bool keep_first_place,
                                   std::vector<Range>& ranges, std::vector<bool>& gone) {
  Path entry = {"mcp", "servers", name};
  std::optional<size_t> first;
  gone.assign(stmts.size(), false);
  for (size_t i = 0; i < stmts.size(); ++i) {
    if (!has_prefix(stmts[i].path, entry)) continue;
    if (!first) first = i;
    gone[i] = true;
    if (is_header(stmts[i])) {
      // Everything in a table under the entry belongs to the entry.
      for (size_t j = i + 1; j < stmts.size() && !is_header(stmts[j]); ++j) gone[j] = true;
    }
  }
  for (size_t i = 0; i < stmts.size(); ++i) {
    if (!gone[i]) continue;
    size_t j = i;
    while (j + 1 < stmts.size() && gone[j + 1]) ++j;
    bool keep = keep_first_place && first == i;
    size_t begin = is_header(stmts[i]) && !keep ? blank_line_before(text, stmts[i].begin) : stmts[i].begin;
    const bool last = j + 1 == stmts.size();
    size_t end = run_end(text, stmts[j].end, last ? text.size() : stmts[j + 1].begin,
                         !last && is_header(stmts[j + 1]));
    ranges.emplace_back(begin, end);
    i = j;
  }
  return first;
}

// Drops "servers" and "mcp" from `expected` where they are empty and the
// re-read text no longer has them (tables that were only implied by the
// removed entry).
void drop_vanished_tables(toml::table& expected, const toml::table& actual) {
  toml::table* mcp = plain_table(expected.get("mcp"));
  if (!mcp) return;
  const toml::table* actual_mcp = actual.get_as<toml::table>("mcp");
  toml::table* servers = plain_table(mcp->get("servers"));
  if (servers && servers->empty() && !(actual_mcp && actual_mcp->contains("servers")))
    mcp->erase("servers");
  if (mcp->empty() && !actual_mcp) expected.erase("mcp");
}

// Re-reads the new text and checks that it holds exactly what was meant, and
// that a file the configuration reader accepted is still accepted.
void check_result(std::string_view old_text, std::string_view new_text, toml::table expected) {
  std::string error;
  std::optional<toml::table> actual = parse_toml(new_text, &error);
  if (!actual) throw Error(error).context("修改后的 config.toml 无法解析,未写入");
  drop_vanished_tables(expected, *actual);
  if (!(expected == *actual)) throw Error("修改后的 config.toml 与预期不符,未写入");
  if (parse_file_config(old_text) && !parse_file_config(new_text))
    throw Error("修改后的 config.toml 无法按配置读取,未写入");
}

void write_config(const fs::path& path, const std::string& text) {
  if (path.has_parent_path()) create_dirs(path.parent_path(), 0700);
  write_file_atomic(path, text, 0600);
}

}  // namespace

void add_mcp_server_at(const fs::path& path, const std::string& raw_name, const std::string& command,
                       const std::vector<std::string>& args, const EnvPairs& raw_env) {
  if (utf8::trim(raw_name).empty()) throw Error("服务器名不能为空");
  std::string name = utf8::lossy(raw_name);

  std::string text;
  std::error_code ec;
  if (fs::exists(path, ec) || ec) {
    try {
      text = read_regular_file(path, kMaxConfigFileBytes);
    } catch (Error& e) {
      throw std::move(e).context("读取 config.toml 失败,文件未改动");
    }
    if (!utf8::is_valid(text)) throw Error("config.toml 不是有效的 UTF-8 文本,文件未改动");
  }

  std::string error;
  std::optional<toml::table> doc = parse_toml(text, &error);
  if (!doc) throw Error("config.toml 解析失败,请先修正格式再重试:" + error);

  toml::node* mcp_node = doc->get("mcp");
  toml::table* mcp = plain_table(mcp_node);
  if (mcp_node && !mcp) throw Error("[mcp] 已存在且不是表");
  toml::node* servers_node = mcp ? mcp->get("servers") : nullptr;
  toml::table* servers = plain_table(servers_node);
  if (servers_node && !servers) throw Error("[mcp.servers] 已存在且不是表");

  EnvPairs env = merge_env(raw_env);
  std::vector<Statement> stmts = Scanner(text).run();
  std::vector<Range> ranges;
  std::vector<bool> gone;
  std::optional<size_t> first = entry_ranges(text, stmts, name, true, ranges, gone);

  std::string entry = entry_text(name, command, args, env);
  size_t at = text.size();
  std::string insert;
  if (first && is_header(stmts[*first])) {
    // Replace in place: the new table stands where the old header stood.
    at = stmts[*first].begin;
    insert = entry;
  } else {
    // After the last table of [mcp.servers] (or of [mcp]) that stays, else
    // after the top-level keys when [mcp] is made of dotted keys there, else
    // at the end of the file.
    std::string headers;
    if (!mcp) headers += "[mcp]\n\n";
    if (!servers) headers += "[mcp.servers]\n\n";
    std::optional<size_t> anchor;
    for (const Path& prefix : {Path{"mcp", "servers"}, Path{"mcp"}}) {
      for (size_t i = 0; i < stmts.size(); ++i)
        if (is_header(stmts[i]) && !gone[i] && has_prefix(stmts[i].path, prefix)) anchor = i;
      if (anchor) break;
    }
    if (anchor || mcp) {
      if (anchor) {
        at = body_end(stmts, *anchor, gone);
      } else {
        at = 0;
        for (size_t i = 0; i < stmts.size() && !is_header(stmts[i]); ++i)
          if (!gone[i]) at = stmts[i].end;
      }
      // Comments that follow the statement before belong to it: the entry
      // comes after them, so that removing it again leaves them.
      size_t next = text.size();
      bool next_is_table = false;
      for (const Statement& st : stmts)
        if (st.begin >= at) {
          next = st.begin;
          next_is_table = is_header(st);
          break;
        }
      at = run_end(text, at, next, next_is_table);
    }
    std::string_view before = std::string_view(text).substr(0, at);
    if (!before.empty() && before.back() != '\n') insert += "\n";
    if (before.find_first_not_of(" \t\r\n") != std::string_view::npos) insert += "\n";
    insert += headers + entry;
  }
  std::string new_text = splice(text, ranges, at, insert);

  toml::table expected = *doc;
  if (!expected.get("mcp")) expected.insert("mcp", toml::table{});
  toml::table& expected_mcp = *expected.get_as<toml::table>("mcp");
  if (!expected_mcp.get("servers")) expected_mcp.insert("servers", toml::table{});
  expected_mcp.get_as<toml::table>("servers")->insert_or_assign(name, entry_table(command, args, env));
  check_result(text, new_text, std::move(expected));

  write_config(path, new_text);
}

bool remove_mcp_server_at(const fs::path& path, const std::string& name) {
  std::string text;
  try {
    text = read_regular_file(path, kMaxConfigFileBytes);
  } catch (const Error&) {
    return false;
  }
  if (!utf8::is_valid(text)) return false;

  std::string error;
  std::optional<toml::table> doc = parse_toml(text, &error);
  if (!doc) throw Error("config.toml 解析失败:" + error);

  toml::table* mcp = plain_table(doc->get("mcp"));
  toml::table* servers = mcp ? plain_table(mcp->get("servers")) : nullptr;
  if (!servers || !servers->contains(name)) return false;

  std::vector<Statement> stmts = Scanner(text).run();
  std::vector<Range> ranges;
  std::vector<bool> gone;
  entry_ranges(text, stmts, name, false, ranges, gone);
  std::string new_text = splice(text, ranges, 0, {});

  toml::table expected = *doc;
  plain_table(plain_table(expected.get("mcp"))->get("servers"))->erase(name);
  check_result(text, new_text, std::move(expected));

  write_config(path, new_text);
  return true;
}

void add_mcp_server(const std::string& name, const std::string& command,
                    const std::vector<std::string>& args, const EnvPairs& env) {
  add_mcp_server_at(global_config_path(), name, command, args, env);
}

bool remove_mcp_server(const std::string& name) {
  return remove_mcp_server_at(global_config_path(), name);
}

}  // namespace kiv
