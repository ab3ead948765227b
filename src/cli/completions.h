// Shell completion scripts, generated from the same command definition that
// parsing uses.
#pragma once

#include <string>
#include <string_view>

#include "cli/args.h"

namespace kiv::cli {

// The completion script for `shell`, completing the command "kiv".
std::string completion_script(Shell shell);

// Writes the completion script to stdout. Throws kiv::Error when stdout
// cannot be written.
void cmd_completions(Shell shell);

// `text` as one single-quoted word of `shell`, so that the shell takes it
// literally: nothing in it is expanded or run.
std::string shell_quote(Shell shell, std::string_view text);

}  // namespace kiv::cli
