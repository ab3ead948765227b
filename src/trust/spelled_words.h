// The words of a command line that tell a program what code to run, where
// to find it or where to write, or that change the system's state. An allow
// rule for the program covers these only where it spells them out.
#pragma once

#include <cstddef>
#include <vector>

#include "trust/sh/bash_split.h"

namespace kiv {

// The index of the last word of `seg` an allow rule must spell out to
// cover the segment (an option's value included), 0 when there is none,
// and SIZE_MAX when the program reads such words from a standard input
// the line feeds (no rule can spell those out). A word only known at run
// time where one may stand counts too. The words:
// - make: --eval, -f, -C, and overrides of SHELL, .SHELLFLAGS, MAKEFLAGS
//   and of any variable whose value is more than one plain word (a recipe
//   runs it: "CC='touch M; cc'");
// - pytest: -p, --basetemp and the options naming files it writes or
//   configuration it reads; npm: --script-shell, --prefix and the
//   configuration naming programs;
// - cargo: --config, -Z, -C, --manifest-path, --target-dir; go: -exec,
//   -toolexec, -vettool, -o, -C, -modfile, -overlay, profile outputs and
//   an external linker;
// - awk's program read from a file (also mawk's "-W exec"), jq's
//   --run-tests, sqlite3's commands that are not plain reads (and what it
//   reads from standard input), zip's -TT, vim's commands (-c, +cmd,
//   --cmd, -S, -u, -s and the files it writes), man's pager and browser,
//   cmake's -P, -C and command mode -E, git config of a key naming a
//   program;
// - date's operand that sets the clock, hostname's that sets the name.
size_t last_word_to_spell_out(const sh::CommandSegment& seg);

}  // namespace kiv
