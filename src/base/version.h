// The program's own version text.
#pragma once

#include <string_view>

namespace kiv {

inline constexpr std::string_view kProgramVersion = "0.4.1";

}  // namespace kiv
