// How the front ends write their own messages with outside text made
// visible, and answer text (model replies, command output) byte-exact to a
// pipe or file but with its control characters made visible on a terminal.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "base/escape.h"

namespace kiv::term {

// escape_control_chars that keeps line feeds and tabs.
inline std::string visible_text(std::string_view text) { return escape_control_chars(text, LineBreaks::keep); }

// Writes all of `text`; failures are ignored.
void put_text(std::FILE* stream, std::string_view text);

// Answer text: unchanged when `stream` is not a terminal, else with its
// control characters (line feeds and tabs aside) made visible.
void put_answer(std::FILE* stream, std::string_view text);

// A dim line on `stream`: "\e[2m{text}\e[0m\n".
void put_dim(std::FILE* stream, std::string_view text);

}  // namespace kiv::term
