// Glob operands of a command line, expanded the way sh will expand them when
// the line runs, from directory listings kept in the policy's cache.
#pragma once

#include <vector>

#include "trust/policy_context.h"

namespace kiv {

// The words sh makes of a glob word: its matches, or the word itself when
// nothing matches. False when the word is not a plain glob of "*" and "?"
// (with `brackets`, also of bracket expressions), when the matches pass
// the cap, or when a match would read as an option.
bool expand_glob(PolicyContext& ctx, const sh::ShellWord& w, std::vector<sh::ShellWord>& out, bool brackets = false);

}  // namespace kiv
