// The JSON types by name only, for headers that pass them by reference or
// declare functions that return them; the code that builds, reads or copies
// a value includes base/json.h.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace kiv {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

}  // namespace kiv
