// The one-line answer to the approval question asked when the permission
// policy rates an action "ask".
#pragma once

#include <string_view>

namespace kiv {

enum class ApprovalAnswer { yes, always, no };

// The answer to an approval question: "y", "yes" and "是" allow once, "a" and
// "always" allow the kind, anything else refuses. The line is trimmed and
// lower-cased first.
ApprovalAnswer parse_approval_answer(std::string_view line);

// Whether a one-line answer to a yes/no question means yes: "y", "yes" or
// "是" after trimming and lower-casing.
bool is_yes_answer(std::string_view line);

}  // namespace kiv
