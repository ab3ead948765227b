// Writing a whole text to a descriptor or a stream, and reading a span of
// a file at a given offset.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <string_view>

namespace kiv {

// Writes all of `data` to `fd`, retrying after interruptions and short
// writes. Returns 0, or the system's error number of the write that failed.
int write_all(int fd, std::string_view data);

// Reads `n` bytes of `fd` at `offset` into `out`, retrying after
// interruptions and short reads. Returns how many were read: fewer than `n`
// where the file ends first; -1 on an error.
ssize_t read_at(int fd, char* out, size_t n, off_t offset);

// Writes all of `text` to a stream; failures are ignored. On a terminal,
// what goes to stdout is followed: whether its last byte left a line open.
void write_all(std::FILE* stream, std::string_view text);

// When stdout is a terminal and the last text written to it through
// write_all did not end with a line feed: writes one (and flushes), so that
// what follows starts at the beginning of a line. Nothing on a pipe or file.
void end_open_stdout_line();

// The user ended a typed line on the terminal: its cursor is at the start
// of a line again.
void note_stdout_line_ended();

}  // namespace kiv
