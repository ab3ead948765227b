// Unix seconds shown as local time.
#pragma once

#include <cstdint>
#include <string>

namespace kiv {

// "%Y-%m-%d %H:%M:%S" in the local time zone (from "TZ" as the C library
// reads it), or the decimal number of seconds when the time cannot be
// converted.
std::string format_local_time(std::uint64_t secs);

}  // namespace kiv
