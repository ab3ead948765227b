/*
 * Tests the session JSON writer and reader. The writer is checked for compact output in a fixed
 * field order with exact escapes, and for byte-identical rewrites of what it reads. The reader is
 * checked for skipping unknown keys and treating null optionals as absent. Its error texts must
 * name the problem and the line and column where it was found. `sample` builds the shared fixture,
 * `read_error` reduces a parse to one comparable string, and `with_field` builds error-case
 * inputs.
 */
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/text.h"
#include "store/session_format.h"

namespace kiv {
namespace {

// Only `Error` is caught, so any other exception escapes and fails the test. A successful parse
// yields a marker string that never equals an expected message.
std::string read_error(std::string_view text) {
  try {
    session_from_json(text);
  } catch (const Error& e) {
    return e.full_text();
  }
  return "(read without error)";
}

// Covers every message shape: plain content, content needing escapes, tool calls, a tool reply,
// and an assistant with an empty `tool_calls` vector. The writer keeps the empty vector as `[]`
// but omits fields that are nullopt.
Session sample() {
  Session s;
  s.id = "1700000000-123456";
  s.cwd = "/home/u/项目";
  s.model = "m-1";
  s.created_ts = 1700000000;
  s.updated_ts = 1700000100;
  s.title = "修复 \"bug\"";
  s.history.push_back({"system", "你是助手", std::nullopt, std::nullopt});
  s.history.push_back({"user", "a\\b\n\tc\x01 中文 /x", std::nullopt, std::nullopt});
  s.history.push_back({"assistant", std::nullopt,
                       std::vector<ToolCall>{{"call_1", "function", {"read_file", R"({"path":"a.txt"})"}}},
                       std::nullopt});
  s.history.push_back({"tool", "内容", std::nullopt, "call_1"});
  s.history.push_back({"assistant", std::nullopt, std::vector<ToolCall>{}, std::nullopt});
  s.todos.push_back({"写测试", true});
  s.todos.push_back({"提交", false});
  return s;
}

TEST(SessionFormat, WritesCompactJsonInFieldOrderWithExactEscapes) {
  const std::string expected =
      R"({"id":"1700000000-123456","cwd":"/home/u/项目","model":"m-1","created_ts":1700000000,)"
      R"("updated_ts":1700000100,"title":"修复 \"bug\"","history":[{"role":"system","content":"你是助手"},)"
      R"({"role":"user","content":"a\\b\n\tc\u0001 中文 /x"},)"
      R"({"role":"assistant","tool_calls":[{"id":"call_1","type":"function","function":{"name":"read_file",)"
      R"("arguments":"{\"path\":\"a.txt\"}"}}]},{"role":"tool","content":"内容","tool_call_id":"call_1"},)"
      R"({"role":"assistant","tool_calls":[]}],"todos":[{"text":"写测试","done":true},{"text":"提交","done":false}]})";
  EXPECT_EQ(session_to_json(sample()), expected);
}

TEST(SessionFormat, RoundTripsAndRewritesTheSameBytes) {
  Session s = sample();
  s.title = std::string("\b\f\r\x1f\x7f", 5) + "é";
  std::string bytes = session_to_json(s);
  EXPECT_NE(bytes.find(R"(\b\f\r\u001f)"), std::string::npos);
  EXPECT_EQ(session_from_json(bytes), s);
  // Reading and rewriting reproduces the same bytes, so a load-then-save cycle leaves an unchanged
  // session's file identical.
  EXPECT_EQ(session_to_json(session_from_json(bytes)), bytes);
}

TEST(SessionFormat, EmptySessionKeepsEveryKey) {
  Session s;
  s.id = "0-000000";
  // Empty strings, zero timestamps and empty lists are all still written, so every key is always
  // present.
  EXPECT_EQ(session_to_json(s),
            R"({"id":"0-000000","cwd":"","model":"","created_ts":0,"updated_ts":0,"title":"","history":[],"todos":[]})");
}

TEST(SessionFormat, InvalidUtf8IsWrittenAsReplacementCharacter) {
  Session s;
  s.cwd = "/a\xff" "b";
  // Byte 0xFF is not valid UTF-8 and is written as U+FFFD (EF BF BD), so the read-back value
  // differs from what was stored.
  EXPECT_EQ(session_from_json(session_to_json(s)).cwd, "/a\xEF\xBF\xBD" "b");
}

TEST(SessionFormat, ReadsOptionalsDefaultsAndUnknownKeys) {
  const std::string text = R"(
  {"extra":{"deep":[1,2.5,-3e2,null,true,"x",{"k":[]}]},
   "history":[{"role":"user","content":null,"tool_calls":null,"tool_call_id":null,"more":1},
              {"role":"Assistant","tool_calls":[{"id":"c","type":"function","function":{"name":"n","arguments":"{}","x":0},"y":0}]}],
   "title":"","updated_ts":2,"created_ts":1,"model":"m","cwd":"/p","id":"a\u0062\ud83d\ude00"}
  )";
  Session s = session_from_json(text);
  EXPECT_EQ(s.id, "ab\xF0\x9F\x98\x80");
  EXPECT_TRUE(s.todos.empty());
  ASSERT_EQ(s.history.size(), 2u);
  EXPECT_EQ(s.history[0], (StoredMessage{"user", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(s.history[1].role, "Assistant");
  ASSERT_TRUE(s.history[1].tool_calls);
  EXPECT_EQ((*s.history[1].tool_calls)[0].function.arguments, "{}");
  // The rewrite drops unknown keys and nulls and writes the absent todos.
  EXPECT_EQ(session_to_json(s),
            R"({"id":"ab😀","cwd":"/p","model":"m","created_ts":1,"updated_ts":2,"title":"",)"
            R"("history":[{"role":"user"},{"role":"Assistant","tool_calls":[{"id":"c","type":"function",)"
            R"("function":{"name":"n","arguments":"{}"}}]}],"todos":[]})");

  Session t = session_from_json(
      R"({"id":"i","cwd":"c","model":"m","created_ts":0,"updated_ts":0,"title":"t","history":[],"todos":[{"text":"a"}]})");
  ASSERT_EQ(t.todos.size(), 1u);
  EXPECT_FALSE(t.todos[0].done);
}

// Builds a session text with one field's value replaced (or removed with "").
std::string with_field(const std::string& key, const std::string& value) {
  // Pairs are listed in the writer's field order. An empty value drops that key, which is how the
  // missing-field cases are built. With no replacement, the object is 98 characters long.
  std::vector<std::pair<std::string, std::string>> fields = {
      {"id", R"("i")"}, {"cwd", R"("c")"}, {"model", R"("m")"}, {"created_ts", "1"},
      {"updated_ts", "2"}, {"title", R"("t")"}, {"history", "[]"}, {"todos", "[]"}};
  std::string out = "{";
  bool first = true;
  for (auto& [k, v] : fields) {
    std::string val = k == key ? value : v;
    if (val.empty()) continue;
    if (!first) out += ",";
    first = false;
    out += "\"" + k + "\":" + val;
  }
  return out + "}";
}

// Columns are 1-based and point at the last character read. For example, `-1` sits at columns
// 46–47 and is reported at 47. A missing title is reported at 86, the closing brace of the
// 86-character object. `1e3` and integers past u64 are reported as floating point with a `.0`
// suffix.
TEST(SessionFormat, ErrorMessagesNameTheProblemAndItsPosition) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {with_field("title", ""), "missing field `title` at line 1 column 86"},
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
      {with_field("created_ts", "-1"), "invalid value: integer `-1`, expected u64 at line 1 column 47"},
      {with_field("created_ts", "1.5"), "invalid type: floating point `1.5`, expected u64 at line 1 column 48"},
      {with_field("created_ts", "1e3"), "invalid type: floating point `1000.0`, expected u64 at line 1 column 48"},
      {with_field("created_ts", "18446744073709551616"),
       "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 65"},
      {with_field("created_ts", R"("5")"), "invalid type: string \"5\", expected u64 at line 1 column 48"},
      {with_field("model", "5"), "invalid type: integer `5`, expected a string at line 1 column 29"},
      {with_field("model", "null"), "invalid type: null, expected a string at line 1 column 32"},
      {with_field("history", "{}"), "invalid type: map, expected a sequence at line 1 column 84"},
      {with_field("history", "[[]]"), "invalid type: sequence, expected struct StoredMessage at line 1 column 85"},
      {with_field("todos", "null"), "invalid type: null, expected a sequence at line 1 column 99"},
      {with_field("todos", R"([{"text":"a","done":null}])"),
       "invalid type: null, expected a boolean at line 1 column 119"},
      {with_field("todos", R"([{"done":true}])"), "missing field `text` at line 1 column 109"},
      {with_field("history", R"([{"role":"assistant","tool_calls":[{"id":"c","type":"f","function":)"
                             R"({"name":"n","arguments":{"a":1}}}]}])"),
       "invalid type: map, expected a string at line 1 column 175"},
      {with_field("history", R"([{"role":"u","tool_calls":[{"id":"c","type":"f"}]}])"),
       "missing field `function` at line 1 column 132"},
      {"[]", "invalid type: sequence, expected struct Session at line 1 column 0"},
      {R"("x")", "invalid type: string \"x\", expected struct Session at line 1 column 3"},
      {with_field("", "") + " x", "trailing characters at line 1 column 100"},
      {with_field("", "") + "\n\n}", "trailing characters at line 3 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\n  \"id\":", "EOF while parsing a value at line 2 column 7"},
      {R"({"id":"abc)", "EOF while parsing a string at line 1 column 10"},
      {R"({"id":"a")", "EOF while parsing an object at line 1 column 9"},
      {R"({"history":[)", "EOF while parsing a list at line 1 column 12"},
      {R"({"id":"a",})", "trailing comma at line 1 column 11"},
      {R"({"id" "a"})", "expected `:` at line 1 column 7"},
      {R"({"id":"a\q"})", "invalid escape at line 1 column 10"},
      {R"({"x":tru})", "expected ident at line 1 column 9"},
      {R"({"x":01})", "invalid number at line 1 column 7"},
      {"{\"id\":\"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
  };
  // Streaming the input text into the failure message shows which case failed.
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
}

TEST(SessionFormat, DeepNestingIsRefusedWithoutCrashing) {
  // The brackets are balanced, so the only error is depth. Column 132 is the 127th `[`, because
  // `{"x":` takes columns 1 to 5.
  std::string deep = R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_EQ(read_error(deep), "recursion limit exceeded at line 1 column 132");
}

TEST(SessionFormat, DebugQuoteEscapesLikeTheReaderMessages) {
  EXPECT_EQ(debug_quote("a\"b\\c\n\t\r\x01中"), R"("a\"b\\c\n\t\r\u{1}中")");
}

}  // namespace
}  // namespace kiv
