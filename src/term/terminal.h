// The one escaping writer of the terminal, shared by the interactive shell
// and headless runs: the streamed answer and notices.
#pragma once

#include <cstdio>
#include <string_view>

namespace kiv::term {

// One fragment of the streamed answer: to stderr, or to stdout and flushed.
// On a terminal its control characters other than "\n", "\t" and the line
// end "\r\n" (also split across two fragments) are made visible; a pipe
// or a file gets it byte for byte.
void write_stream_text(bool to_stderr, std::string_view text);

// Styles of notices and warnings.
inline constexpr std::string_view kDim = "\x1b[2m";
inline constexpr std::string_view kYellow = "\x1b[33m";

// The one writer of notices and warnings: `message` (without its line
// break) with every control character but "\n" and "\t" made visible, in
// `style` when one is given, then a line break. On a terminal it starts on
// a new line when streamed text left stdout's line open.
void write_notice(std::FILE* stream, std::string_view message, std::string_view style = {});

// A warning on stderr through write_notice.
void warn(std::string_view message, std::string_view style = {});

}  // namespace kiv::term
