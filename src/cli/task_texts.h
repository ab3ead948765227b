// The task texts of "kiv review" and "kiv fix".
#pragma once

#include <optional>
#include <string>

namespace kiv::cli {

// Asks the model to review "git diff <reference>" ("git diff HEAD" without one).
std::string build_review_prompt(const std::optional<std::string>& reference);

// Asks the model to reproduce, locate and fix the target's problem (the
// project's bugs or failing tests without one).
std::string build_fix_prompt(const std::optional<std::string>& target);

}  // namespace kiv::cli
