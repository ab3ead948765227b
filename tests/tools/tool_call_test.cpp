/*
 * Checks three parts of the tool layer against fixed tables: the JSON definitions advertised to
 * the model, compared as one compact string; parse_tool_call, which turns a tool name and raw
 * argument text into one BuiltinToolCall variant or throws an Error; and tool_call_action, which
 * maps a parsed call to the target, kind and label that a permission decision is made on. The
 * tests share no state, and each failure prints the row's inputs.
 */
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/json.h"
#include "tools/builtin_tools.h"
#include "tools/tool_definitions.h"

namespace kiv {
namespace {

TEST(ToolDefinitions, ExactTextSentToTheModel) {
  // Keys in byte order, descriptions byte for byte.
  const char* expected =
      R"([{"function":{"description":"读取文本文件,带行号返回。大文件可用 offset(起始行,0基)/limit(行数)分段读。","name":"read_file","parameters":{"properties":{"limit":{"type":"integer"},"offset":{"type":"integer"},"path":{"description":"文件路径,相对项目根或绝对路径","type":"string"}},"required":["path"],"type":"object"}},"type":"function"},)"
      R"({"function":{"description":"精确字符串替换编辑文件。old_string 必须与文件内容逐字符一致且唯一;不唯一时给更多上下文或设 replace_all。","name":"edit","parameters":{"properties":{"new_string":{"type":"string"},"old_string":{"type":"string"},"path":{"type":"string"},"replace_all":{"type":"boolean"}},"required":["path","old_string","new_string"],"type":"object"}},"type":"function"},)"
      R"({"function":{"description":"创建新文件或整体覆盖已有文件。已有文件做局部修改时应优先用 edit。","name":"write","parameters":{"properties":{"content":{"type":"string"},"path":{"type":"string"}},"required":["path","content"],"type":"object"}},"type":"function"},)"
      R"({"function":{"description":"在项目目录执行 shell 命令,返回 stdout/stderr。敏感命令会先请求用户批准。","name":"bash","parameters":{"properties":{"command":{"type":"string"},"timeout_secs":{"description":"超时秒数,默认120","type":"integer"}},"required":["command"],"type":"object"}},"type":"function"},)"
      R"({"function":{"description":"按正则在文件中搜索,返回 文件:行号:内容。","name":"grep","parameters":{"properties":{"path":{"type":"string"},"pattern":{"type":"string"}},"required":["pattern"],"type":"object"}},"type":"function"},)"
      R"({"function":{"description":"列出目录内容,目录名以 / 结尾。","name":"list_dir","parameters":{"properties":{"path":{"type":"string"}},"required":[],"type":"object"}},"type":"function"},)"
      R"({"function":{"description":"维护本次任务的待办列表(整表替换)。多步任务应先列计划,完成一项勾掉一项。","name":"todo_write","parameters":{"properties":{"items":{"items":{"properties":{"done":{"type":"boolean"},"text":{"type":"string"}},"required":["text"],"type":"object"},"type":"array"}},"required":["items"],"type":"object"}},"type":"function"}])";
  // The seven definitions are compared as one compact dump, so a change in key order, white space
  // or a description's wording fails here, not only a change in structure.
  json defs = builtin_tool_definitions();
  EXPECT_EQ(dump_compact(defs), expected);

  // Every advertised name parses as a tool, and the builder returns fresh values.
  for (const auto& d : defs) {
    // One argument object carries the required keys of all seven tools at once. A throw therefore
    // means an advertised name the parser does not accept, or a required key missing from this
    // object; extra keys meant for other tools must be ignored.
    std::string name = d["function"]["name"];
    EXPECT_NO_THROW(parse_tool_call(name, R"({"path":"a","old_string":"","new_string":"","content":"","command":"","pattern":"","items":[]})"))
        << name;
  }
  json again = builtin_tool_definitions();
  // A change to one result must not show in a later call, which is then compared with the
  // untouched first result.
  again[0]["type"] = "changed";
  EXPECT_EQ(builtin_tool_definitions(), defs);
}

// Returns the full text of the Error thrown by parse_tool_call, or "<parsed>" when none is thrown,
// so a case that wrongly parses shows in the failure message; other exception types are not caught
// here.
std::string parse_error(std::string_view name, std::string_view args) {
  try {
    parse_tool_call(name, args);
  } catch (const Error& e) {
    return e.full_text();
  }
  return "<parsed>";
}

TEST(ParseToolCall, Errors) {
  struct Case {
    const char* name;
    std::string args;
    // Only this many leading bytes of the message are compared, so detail the JSON parser appends
    // after it may vary.
    std::string expected_prefix;
  };
  const Case cases[] = {
      {"read_file", "", "参数不是合法 JSON: parse error at line 1, column 1"},
      {"read_file", " \n\t ", "参数不是合法 JSON: "},
      {"read_file", R"({"path":"a"} {"path":"b"})", "参数不是合法 JSON: "},
      {"read_file", R"({"path":"a","offset":1e400})", "参数不是合法 JSON: number overflow"},  // out of range
      {"Read_file", "{oops", "参数不是合法 JSON: "},  // the JSON error wins over the name
      {"Read_file", "{}", "未知工具 Read_file"},
      {"read", "{}", "未知工具 read"},
      {"edit", R"({"path":"a","new_string":"x"})", "缺少参数 old_string"},
      {"edit", R"({"new_string":"x"})", "缺少参数 path"},
      {"read_file", R"({"path":null})", "缺少参数 path"},
      {"read_file", R"({"path":7})", "缺少参数 path"},
      {"write", "[1,2]", "缺少参数 path"},
      {"bash", "\"ls\"", "缺少参数 command"},
      {"grep", "42", "缺少参数 pattern"},
      {"todo_write", "{}", "items 解析失败: missing field `items`"},
      {"todo_write", R"({"items":{}})", "items 解析失败: invalid type: map, expected a sequence"},
      {"todo_write", R"({"items":[{"done":true}]})", "items 解析失败: missing field `text`"},
      {"todo_write", R"({"items":[{"text":"a","done":null}]})",
       "items 解析失败: invalid type: null, expected a boolean"},
      {"todo_write", R"({"items":[{"text":"a","text":"b"}]})", "items 解析失败: duplicate field `text`"},
      {"todo_write", R"({"items":[5]})", "items 解析失败: invalid type: integer `5`, expected struct TodoItem"},
      {"todo_write", "\"x\"", "items 解析失败: missing field `items`"},
  };
  for (const auto& c : cases) {
    std::string got = parse_error(c.name, c.args);
    EXPECT_EQ(got.substr(0, c.expected_prefix.size()), c.expected_prefix) << c.name << " " << c.args << " -> " << got;
  }
}

TEST(ParseToolCall, ArgumentsAndOptionalValues) {
  // Surrounding white space and NUL characters do not matter.
  std::string nul_wrapped = std::string("\0\0", 2) + R"({"path":"a.txt"})" + std::string("\0", 1);
  // The first form ends in CR LF, a space and a full-width space (U+3000), all stripped like ASCII
  // white space.
  for (std::string args : {std::string(" \n\t{\"path\":\"a.txt\"}\r\n \u3000"), nul_wrapped})
    EXPECT_EQ(std::get<ReadFileCall>(parse_tool_call("read_file", args)), (ReadFileCall{"a.txt", {}, {}}));

  struct Case {
    const char* name;
    const char* args;
    BuiltinToolCall expected;
  };
  const Case cases[] = {
      {"read_file", R"({"path":"a","offset":3.0,"limit":"5"})", ReadFileCall{"a", {}, {}}},
      {"read_file", R"({"path":"a","offset":0,"limit":-1})", ReadFileCall{"a", 0, {}}},
      {"read_file", R"({"path":"a","offset":18446744073709551615,"limit":7})", ReadFileCall{"a", UINT64_MAX, 7}},
      {"edit", R"({"path":"p","old_string":"","new_string":"n","replace_all":"yes"})", EditCall{"p", "", "n", false}},
      {"edit", R"({"path":"p","old_string":"o","new_string":"n","replace_all":true})", EditCall{"p", "o", "n", true}},
      {"bash", R"({"command":"ls","timeout_secs":0})", BashCall{"ls", 0}},
      {"bash", R"({"command":"ls","timeout_secs":-5})", BashCall{"ls", {}}},
      {"bash", R"({"command":"ls","timeout_secs":2.5})", BashCall{"ls", {}}},
      {"bash", R"({"command":"ls","timeout_secs":"9"})", BashCall{"ls", {}}},
      {"grep", R"({"pattern":"x","path":3})", GrepCall{"x", {}}},
      {"grep", R"({"pattern":"x","path":"src"})", GrepCall{"x", "src"}},
      {"list_dir", "{}", ListDirCall{"."}},
      {"list_dir", "[]", ListDirCall{"."}},
      {"todo_write", R"({"items":[]})", TodoWriteCall{}},
      {"todo_write", R"({"items":[{"text":"a","extra":[1]},{"done":true,"text":"b"},["c",true],["d"]]})",
       TodoWriteCall{{{"a", false}, {"b", true}, {"c", true}, {"d", false}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_tool_call(c.name, c.args), c.expected) << c.name << " " << c.args;
}

TEST(ToolCallAction, TargetKindAndLabel) {
  struct Case {
    BuiltinToolCall call;
    PermissionAction expected;
  };
  const Case cases[] = {
      {ReadFileCall{"src/a.rs", {}, {}}, {"src/a.rs", ActionKind::read, "读取文件 src/a.rs"}},
      {EditCall{"b.txt", "x", "y", false}, {"b.txt", ActionKind::edit, "编辑文件 b.txt"}},
      {WriteCall{"/abs/c", "z"}, {"/abs/c", ActionKind::edit, "写入文件 /abs/c"}},
      {BashCall{"git status\nrm x", {}}, {"git status\nrm x", ActionKind::bash, "执行命令 git status\nrm x"}},
      {GrepCall{"fn main", {}}, {".", ActionKind::read, "搜索 /fn main/"}},
      {GrepCall{"x", "src"}, {"src", ActionKind::read, "搜索 /x/"}},
      {ListDirCall{"../up"}, {"../up", ActionKind::read, "列目录 ../up"}},
      {TodoWriteCall{}, {".", ActionKind::read, "更新待办列表"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_call_action(c.call), c.expected) << c.expected.label;
}

}  // namespace
}  // namespace kiv
