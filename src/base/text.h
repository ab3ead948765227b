// Small text helpers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kiv {

// The parts with `sep` between each two of them (empty parts included).
std::string join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace kiv
