// Whether a grep command line searches below the folders it is given: -r,
// -R, and "-d"/"--directories" with a value grep reads as "recurse" (its
// arguments may be abbreviated: "-d rec").
#pragma once

#include <cstddef>
#include <string>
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

// What a search reads below the folders it walks, as the search itself
// chooses: rg leaves out hidden names and what its ignore files (and git's)
// ignore unless told otherwise; grep leaves out what --include, --exclude
// and --exclude-dir leave out. Only what the options surely leave out is
// left out: an option this reader cannot place leaves out nothing.
struct SearchView {
  bool skips_hidden = false;    // names starting with "."
  bool honours_ignores = false; // .gitignore, .ignore, .rgignore, info/exclude, core.excludesFile
  struct Glob {
    enum class Kind { include, exclude, exclude_dir } kind;
    std::string glob;
  };
  std::vector<Glob> globs;  // grep's, in the order given
  bool skips_any() const { return skips_hidden || honours_ignores || !globs.empty(); }
  // A text naming the view, for keeping what a walk found.
  std::string key() const;
};

// The view of "rg" or a recursive "grep" whose options start at `from`;
// a view that leaves out nothing for any other program.
SearchView search_view(std::string_view program, const std::vector<sh::ShellWord>& words, size_t from);

// Whether grep's globs leave out a file (or, for `folder`, a folder) met
// below a folder it searches, by its base name.
bool grep_globs_skip(const SearchView& view, std::string_view name, bool folder);

}  // namespace kiv
