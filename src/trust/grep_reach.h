// Whether a grep command line searches below the folders it is given: -r,
// -R, and "-d"/"--directories" with a value grep reads as "recurse" (its
// arguments may be abbreviated: "-d rec").
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "trust/sh/bash_split.h"

namespace kiv {

// Whether grep takes the value of "-d"/"--directories" for "recurse". A
// value grep rejects counts too.
bool grep_directories_value_recurses(std::string_view value);

// Whether the words of a grep command from `from` on may make it search
// below its operands; an option this reader cannot place counts.
bool grep_words_recurse(const std::vector<sh::ShellWord>& words, size_t from);

}  // namespace kiv
