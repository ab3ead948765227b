#include "tools/tool_call.h"

#include <cstdio>
#include <set>

#include "base/error.h"
#include "base/json.h"
#include "base/utf8.h"

namespace kiv {

namespace {

// The argument text without surrounding white space, then without
// surrounding NUL characters.
std::string_view trim_arguments(std::string_view text) {
  // White space is trimmed before the NULs, so " \0{...}\0\n" first becomes "\0{...}\0" and then
  // "{...}".
  text = utf8::trim(text);
  while (!text.empty() && text.front() == '\0') text.remove_prefix(1);
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  return text;
}

// The parser's message without its "[json.exception.…] " tag.
std::string parse_message(const json::exception& e) {
  std::string_view m = e.what();
  // A message such as "[json.exception.parse_error.101] parse error at ..." becomes "parse error
  // at ..."; a message without the tag, or without "] ", is kept whole.
  if (!m.empty() && m.front() == '[') {
    size_t close = m.find("] ");
    if (close != std::string_view::npos) m.remove_prefix(close + 2);
  }
  return std::string(m);
}

// Tracks the open containers while the arguments are parsed, so that a key
// repeated inside one todo item is noticed (the parsed value keeps only one).
struct DuplicateWatch {
  struct Frame {
    bool object = false;
    std::set<std::string> keys;
    std::string last_key;
  };
  std::vector<Frame> frames;
  std::optional<std::string> duplicate;

  // True only for an object three levels deep: the top-level object whose last key was "items",
  // then an array, then this object. So {"items":[{"text":"a","text":"b"}]} is caught, but a key
  // repeated anywhere else is not.
  bool in_todo_item() const {
    return frames.size() == 3 && frames[0].object && frames[0].last_key == "items" && !frames[1].object &&
           frames[2].object;
  }

  // Always returns true, so the parser keeps every value. Only key events look at `parsed`, and
  // the depth is not used because the frames give the nesting.
  bool operator()(int /*depth*/, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: frames.push_back({true, {}, {}}); break;
      case json::parse_event_t::array_start: frames.push_back({false, {}, {}}); break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!frames.empty()) frames.pop_back();
        break;
      case json::parse_event_t::key:
        if (!frames.empty() && parsed.is_string()) {
          Frame& f = frames.back();
          f.last_key = parsed.get<std::string>();
          // Keys are collected per frame. Only the first repeated key is kept, and later repeats
          // leave it as it is.
          if (in_todo_item() && !f.keys.insert(f.last_key).second && !duplicate) duplicate = f.last_key;
        }
        break;
      case json::parse_event_t::value: break;
    }
    return true;
  }
};

// How a reader names a value of the wrong kind.
std::string describe_value(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case json::value_t::number_float: {
      char buf[64];
      // %.17g gives enough digits to round-trip a double. ".0" is added when the text looks
      // integral, so 3.0 prints as "3" and becomes "floating point `3.0`". The "e" and "n" in the
      // search cover exponents, inf and nan.
      std::snprintf(buf, sizeof buf, "%.17g", v.get<double>());
      std::string s = buf;
      if (s.find_first_of(".en") == std::string::npos) s += ".0";
      return "floating point `" + s + "`";
    }
    case json::value_t::string: return "string " + v.dump();
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

[[noreturn]] void invalid_type(const json& v, std::string_view expected) {
  throw Error("invalid type: " + describe_value(v) + ", expected " + std::string(expected));
}

TodoItem read_todo_item(const json& v, std::optional<std::string>& duplicate) {
  TodoItem item;
  if (v.is_object()) {
    // One duplicate is recorded for the whole list, so this error is raised at the first object
    // item read, whichever item held the repeated key.
    if (duplicate) throw Error("duplicate field `" + *duplicate + "`");
    auto text = v.find("text");
    if (text == v.end()) throw Error("missing field `text`");
    if (!text->is_string()) invalid_type(*text, "a string");
    item.text = text->get<std::string>();
    auto done = v.find("done");
    if (done != v.end()) {
      if (!done->is_boolean()) invalid_type(*done, "a boolean");
      item.done = done->get<bool>();
    }
    return item;
  }
  if (v.is_array()) {
    // An array item is [text] or [text, done]. The length is checked only after the first two
    // elements, so ["a", true, 1] reports "invalid length 3", while ["a", 1, 2] reports the type
    // of 1.
    if (v.empty()) throw Error("invalid length 0, expected struct TodoItem with 2 elements");
    if (!v[0].is_string()) invalid_type(v[0], "a string");
    item.text = v[0].get<std::string>();
    if (v.size() >= 2) {
      if (!v[1].is_boolean()) invalid_type(v[1], "a boolean");
      item.done = v[1].get<bool>();
    }
    if (v.size() > 2) throw Error("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
    return item;
  }
  // A string, number, boolean or null item is reported as the wrong kind.
  invalid_type(v, "struct TodoItem");
}

std::vector<TodoItem> read_todo_items(const json& args, std::optional<std::string>& duplicate) {
  // Arguments that are not an object, such as a bare array, get this same missing-field error.
  if (!args.is_object() || !args.contains("items")) throw Error("missing field `items`");
  const json& items = args.at("items");
  if (!items.is_array()) invalid_type(items, "a sequence");
  std::vector<TodoItem> out;
  out.reserve(items.size());
  for (const json& v : items) out.push_back(read_todo_item(v, duplicate));
  return out;
}

// A non-negative JSON integer, else nothing.
std::optional<std::uint64_t> optional_u64(const json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  // A negative integer or a float such as 5.0 is not number_unsigned, so it counts as absent
  // rather than as an error.
  if (it == args.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

}  // namespace

std::string required_string_arg(const json& args, std::string_view key) {
  if (args.is_object()) {
    auto it = args.find(std::string(key));
    if (it != args.end() && it->is_string()) return it->get<std::string>();
  }
  // One message covers a missing key, a non-string value and arguments that are not an object.
  throw Error("缺少参数 " + std::string(key));
}

std::optional<std::string> optional_path_arg(const json& args) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find("path");
  // A non-string path counts as absent: list_dir then uses "." and grep gets no path.
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

BuiltinToolCall parse_tool_call(std::string_view name, std::string_view arguments) {
  DuplicateWatch watch;
  json args;
  try {
    std::string_view text = trim_arguments(arguments);
    args = parse_json(text, std::ref(watch));
  } catch (const json::exception& e) {
    // Syntax errors, and numbers too large for any JSON number (1e400).
    throw Error("参数不是合法 JSON: " + parse_message(e));
  }

  if (name == "read_file") {
    ReadFileCall c;
    c.path = required_string_arg(args, "path");
    c.offset = optional_u64(args, "offset");
    c.limit = optional_u64(args, "limit");
    return c;
  }
  if (name == "edit") {
    EditCall c;
    c.path = required_string_arg(args, "path");
    c.old_string = required_string_arg(args, "old_string");
    c.new_string = required_string_arg(args, "new_string");
    if (args.is_object()) {
      auto it = args.find("replace_all");
      // Only a JSON true sets replace_all. A missing key, the string "true" or any other value
      // leaves it false.
      c.replace_all = it != args.end() && it->is_boolean() && it->get<bool>();
    }
    return c;
  }
  if (name == "write") {
    WriteCall c;
    c.path = required_string_arg(args, "path");
    c.content = required_string_arg(args, "content");
    return c;
  }
  if (name == "bash") {
    BashCall c;
    c.command = required_string_arg(args, "command");
    c.timeout_secs = optional_u64(args, "timeout_secs");
    return c;
  }
  if (name == "grep") {
    GrepCall c;
    c.pattern = required_string_arg(args, "pattern");
    c.path = optional_path_arg(args);
    return c;
  }
  if (name == "list_dir") {
    ListDirCall c;
    c.path = optional_path_arg(args).value_or(".");
    return c;
  }
  if (name == "todo_write") {
    try {
      return TodoWriteCall{read_todo_items(args, watch.duplicate)};
    } catch (const Error& e) {
      // Missing fields, wrong types and duplicate keys from the items all get this prefix in front
      // of their own message.
      throw Error("items 解析失败: " + e.message());
    }
  }
  // The name is checked only after parsing, so invalid JSON is reported as such even for an
  // unknown tool.
  throw Error("未知工具 " + std::string(name));
}

PermissionAction tool_call_action(const BuiltinToolCall& call) {
  struct Visitor {
    PermissionAction operator()(const ReadFileCall& c) const {
      return {c.path, ActionKind::read, "读取文件 " + c.path};
    }
    PermissionAction operator()(const EditCall& c) const { return {c.path, ActionKind::edit, "编辑文件 " + c.path}; }
    PermissionAction operator()(const WriteCall& c) const { return {c.path, ActionKind::edit, "写入文件 " + c.path}; }
    PermissionAction operator()(const BashCall& c) const {
      return {c.command, ActionKind::bash, "执行命令 " + c.command};
    }
    PermissionAction operator()(const GrepCall& c) const {
      return {c.path.value_or("."), ActionKind::read, "搜索 /" + c.pattern + "/"};
    }
    PermissionAction operator()(const ListDirCall& c) const { return {c.path, ActionKind::read, "列目录 " + c.path}; }
    PermissionAction operator()(const TodoWriteCall&) const { return {".", ActionKind::read, "更新待办列表"}; }
  };
  return std::visit(Visitor{}, call);
}

}  // namespace kiv
