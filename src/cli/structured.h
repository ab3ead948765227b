// The structured result of a headless run: a second, schema-constrained
// request that turns the task's conclusion into one JSON value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "base/chat.h"
#include "base/error.h"
#include "base/json.h"

namespace kiv::cli {

// The JSON reader's own description of a fault, without the library's tag.
std::string json_error_text(const std::exception& e);

// "--output-schema 不是合法 JSON Schema" caused by the reader's error (a
// syntax error, a number out of range, nesting too deep).
Error schema_parse_error(const nlohmann::json::exception& e);

// Largest schema file read, as large as an MCP JSON file taken for an import.
inline constexpr uint64_t kMaxOutputSchemaBytes = uint64_t{4} << 20;

// Reads the "--output-schema" text: inline JSON, or "@" and a file path.
// Throws Error when the file cannot be read or is larger than
// kMaxOutputSchemaBytes, the text is not JSON or its value is not an object.
json load_output_schema(std::string_view option);

// load_output_schema; on an error prints "✗ {}" on stderr and gives none
// (the run then ends with status 2).
std::optional<json> schema_or_warn(std::string_view option);

// The two messages of the request for this history's conclusion.
std::vector<ChatMessage> structured_messages(const std::vector<ChatMessage>& history);

// The "response_format" member that carries the schema.
json structured_response_format(const json& schema);

// Removes one pair of code fences and the blanks around the reply.
std::string clean_structured_reply(std::string_view reply);

// Sends the request and parses the reply. Writes nothing. Throws Error.
json run_structured_output(const Agent& agent, const std::vector<ChatMessage>& history,
                           const json& schema);

}  // namespace kiv::cli
