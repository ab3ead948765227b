// What is asked whatever the rules and the mode say: dangerous words, also
// behind a path, an escape, git's global options or a wrapper program; and
// the options an allow rule never covers.
#pragma once

#include <optional>
#include <string_view>

#include "trust/policy_context.h"

namespace kiv {

// The dangerous word the segment text runs, if any.
std::optional<std::string_view> dangerous_word(std::string_view text);

// Whether a segment an allow rule matched writes, deletes, reads outside
// the project, reads a file a read rule holds back, or runs a program
// through one of its options.
bool has_dangerous_option(PolicyContext& ctx, const sh::CommandSegment& seg);

}  // namespace kiv
