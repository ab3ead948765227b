// The text of a git configuration file read as git reads it: sections on
// their own line or with entries after them on the same line, the old
// "[section.sub]" form, quoted subsections, values with quotes, escapes,
// comments and continued lines. Shared by the layout reader (which needs
// core.worktree exactly as git takes it) and the configuration reader.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kiv {

// One entry of a configuration file.
struct GitConfigEntry {
  std::string section;     // lower case
  std::string subsection;  // as written ("[x \"Sub\"]"), lower case in the "[x.sub]" form
  bool has_subsection = false;
  std::string key;         // lower case
  std::string value;
  bool has_value = false;  // a key alone is a true boolean
};

// Calls `entry` for each entry of `text` in order. False where git would not
// read the text the same way (a byte-order mark, a NUL, a line git reports
// as bad, an unclosed quote); the entries before that point were given.
bool read_git_config_text(std::string_view text, const std::function<void(const GitConfigEntry&)>& entry);

// Whether a value is git's boolean false: "false", "no", "off", an empty
// value, or a number that is zero ("0", "-0", "0k").
bool git_config_false(std::string_view value);

// Whether an entry is git's boolean true: a key alone, or a value that is
// not false (git refuses other words; they count as true here).
bool git_config_true(const GitConfigEntry& entry);

}  // namespace kiv
