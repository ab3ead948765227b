// Checks of what a caller must keep, in every build: where a broken
// precondition would let a start fail open or a child corrupt our memory,
// the program stops at once with the place and the condition on stderr.
#pragma once

namespace kiv {

[[noreturn]] void check_failed(const char* condition, const char* file, int line) noexcept;

}  // namespace kiv

#define KIV_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::kiv::check_failed(#condition, __FILE__, __LINE__))
