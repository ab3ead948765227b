// Every long option of each program of the safe list, and a long option
// written on a line resolved against them as the program's parser does.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "trust/readonly_options.h"

namespace kiv {

// Every long option the program of a safe-list entry knows, blank
// separated without "--"; nothing when it is not known here.
std::optional<std::string_view> program_long_options(std::string_view entry);

// The long option "--name" (without "=value") names as the program reads
// it: the exact name, or the one name it abbreviates among all the
// program's options. Nothing when it names none or several.
std::optional<std::string> resolve_long_option(const ReadOnlyProgram& p, std::string_view name);

}  // namespace kiv
