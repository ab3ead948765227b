// The static safe list: a command runs without asking when its program is
// on the list, every option it uses is in the program's read-only table,
// and every file it reads lies inside the project.
#pragma once

#include <string_view>

#include "trust/policy_context.h"

namespace kiv {

bool safe_list_allows(PolicyContext& ctx, const sh::CommandSegment& seg);

// Whether `program` is the first word of a safe-list entry.
bool on_safe_list(std::string_view program);

}  // namespace kiv
