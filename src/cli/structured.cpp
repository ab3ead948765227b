/*
 * Produces the structured result of a headless run. The --output-schema option is read and parsed
 * into a JSON object. run_structured_output then sends a second request, built from the history's
 * last assistant text, with the schema as a strict response_format. It strips code fences from the
 * reply and parses what is left. JSON reader faults become Error texts without the library's tag.
 */
#include "cli/structured.h"

#include <cstdio>
#include <cstdlib>

#include "agent/task_steps.h"
#include "base/error.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "term/terminal.h"
#include "gateway/gateway.h"

namespace kiv::cli {

using term::warn;

std::string json_error_text(const std::exception& e) {
  std::string_view text = e.what();
  // nlohmann prefixes its messages with "[json.exception.<kind>.<id>] ".
  if (text.starts_with("[json.exception.")) {
    // Drops everything up to and including the first "] ": "[json.exception.parse_error.101]
    // syntax error" becomes "syntax error", and without "] " the text is kept whole.
    size_t end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

Error schema_parse_error(const nlohmann::json::exception& e) {
  return Error(json_error_text(e)).context("--output-schema 不是合法 JSON Schema");
}

json load_output_schema(std::string_view option) {
  std::string text;
  if (option.starts_with("@")) {
    std::string path(option.substr(1));
    try {
      text = read_file(path, kMaxOutputSchemaBytes);
      // The file's UTF-8 check happens before parsing, and the catch below adds the path as
      // context.
      if (!utf8::is_valid(text)) throw Error("stream did not contain valid UTF-8");
    } catch (Error& e) {
      throw std::move(e).context("读取 schema 文件失败:" + path);
    }
  } else {
    text = std::string(option);
  }
  json schema;
  try {
    schema = parse_json(utf8::trim(text));
  } catch (const json::exception& e) {
    // A syntax error, or a number beyond what a double holds.
    throw schema_parse_error(e);
  }
  // A scalar or array is refused even when it is valid JSON.
  if (!schema.is_object()) throw Error("--output-schema 顶层必须是 JSON 对象");
  return schema;
}

std::optional<json> schema_or_warn(std::string_view option) {
  try {
    return load_output_schema(option);
  } catch (const Error& e) {
    // stdout is flushed first so the warning on stderr comes after anything already printed.
    std::fflush(stdout);
    warn("✗ " + e.full_text());
    return std::nullopt;
  }
}

std::vector<ChatMessage> structured_messages(const std::vector<ChatMessage>& history) {
  return {
      ChatMessage::system(
          "你是结构化输出转换器。依据下面的任务结论,只输出一个严格符合所给 JSON Schema 的 JSON "
          "对象。不要任何解释、前后缀、Markdown 或代码块围栏——只输出 JSON 本身。"),
      ChatMessage::user("任务结论:\n" + last_assistant_text(history) +
                        "\n\n请据此输出符合 schema 的 JSON。"),
  };
}

json structured_response_format(const json& schema) {
  return json{{"type", "json_schema"},
              {"json_schema", json{{"name", "kiv_result"}, {"strict", true}, {"schema", schema}}}};
}

std::string clean_structured_reply(std::string_view reply) {
  std::string_view text = utf8::trim(reply);
  if (text.starts_with("```json")) {
    // "```json" is tested before "```" so the language tag goes with the fence; at most one
    // opening and one closing fence are removed.
    text.remove_prefix(7);
  } else if (text.starts_with("```")) {
    text.remove_prefix(3);
  }
  if (text.ends_with("```")) text.remove_suffix(3);
  return std::string(utf8::trim(text));
}

json run_structured_output(const Agent& agent, const std::vector<ChatMessage>& history,
                           const json& schema) {
  ChatCompletion reply;
  try {
    reply = chat_stream(agent.gateway, agent.model, structured_messages(history), std::nullopt,
                        structured_response_format(schema), [](std::string_view) {});
  } catch (Error& e) {
    throw std::move(e).context("结构化输出:约束采样失败(网关是否支持 response_format?)");
  }
  std::string cleaned = clean_structured_reply(reply.text);
  try {
    return parse_json(cleaned);
  } catch (const json::exception& e) {
    throw Error(json_error_text(e)).context("结构化输出:模型返回的不是合法 JSON:\n" + cleaned);
  }
}

}  // namespace kiv::cli
