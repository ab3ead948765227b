// The clipboard of the shell's "/copy": a clipboard program when one is
// there, else the terminal's OSC 52 sequence.
#pragma once

#include <string>
#include <string_view>

namespace kiv::shell {

// Copies `text`: the first program that takes it and exits with status 0
// names the method (its program name); otherwise the OSC 52 sequence is
// written to stdout ("OSC-52"). Throws Error when that write fails. The
// programs tried in order: "pbcopy"; with WAYLAND_DISPLAY set "wl-copy";
// with DISPLAY set "xclip -selection clipboard" and "xsel --clipboard
// --input".
std::string copy_to_clipboard(std::string_view text);

}  // namespace kiv::shell
