// What a handler of this build that is not there yet does.
#pragma once

namespace kiv {

// Prints "kiv: 此构建尚未提供该功能" on stderr and ends the process with status 1.
[[noreturn]] void not_built();

}  // namespace kiv
