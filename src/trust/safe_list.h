// The static safe list: a command runs without asking when its program is
// on the list, every option it uses is in the program's read-only table,
// and every file it reads lies inside the project.
#pragma once

#include <string_view>

#include "trust/policy_context.h"

namespace kiv {

enum class SafeListVerdict {
  allowed,
  refused,
  reads_outside,  // refused for reading a file outside the project
};
SafeListVerdict safe_list_verdict(PolicyContext& ctx, const sh::CommandSegment& seg);
bool safe_list_allows(PolicyContext& ctx, const sh::CommandSegment& seg);

// Whether the segment runs a listed program whose operands are texts it
// prints or looks up (echo, basename, which), not files.
bool operands_are_texts(const sh::CommandSegment& seg);

// Whether `program` is the first word of a safe-list entry.
bool on_safe_list(std::string_view program);

}  // namespace kiv
