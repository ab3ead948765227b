// Writing a whole text to a descriptor or a stream.
#pragma once

#include <cstdio>
#include <string_view>

namespace kiv {

// Writes all of `data` to `fd`, retrying after interruptions and short
// writes. Returns 0, or the system's error number of the write that failed.
int write_all(int fd, std::string_view data);

// Writes all of `text` to a stream; failures are ignored.
void write_all(std::FILE* stream, std::string_view text);

}  // namespace kiv
