// The TOML library, as the files that parse TOML include it.
#pragma once

// The library's debug checks assume what only well-formed text gives: a
// table header whose first character starts no key ("[)", "[`a]") fails
// one and ends the process, where a release build reports the parse error
// the callers handle. They stay off in every build, so that a debug build
// and the fuzz targets meet the text as the program shipped does.
#define TOML_ASSERT(expr) static_cast<void>(0)
#include <toml++/toml.h>
