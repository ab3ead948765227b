// JSON helpers. Objects built at run time use nlohmann::json, whose objects
// keep their keys in ascending byte order; fixed records are written with
// nlohmann::ordered_json in their field order.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace kiv {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Compact text; invalid UTF-8 in strings is replaced by U+FFFD, never thrown.
std::string dump_compact(const json& value);
std::string dump_compact(const ordered_json& value);

// Indented text (two blanks), as shown to people.
std::string dump_pretty(const json& value);

}  // namespace kiv
