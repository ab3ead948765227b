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

// One entry of a configuration file. git keeps an entry as one flat name,
// "<section>[.<subsection>].<key>", whatever header spelled it ("[a.b \"c\"]"
// gives "a.b.c.<key>"), and every lookup splits that name again at its
// first and its last dot; the parts here are split the same way.
struct GitConfigEntry {
  std::string name;        // the flat name, as `git config --list` prints it
  std::string section;     // up to the first dot (lower case)
  std::string subsection;  // between the first and the last dot, as written ("" without)
  bool has_subsection = false;
  std::string key;         // after the last dot (lower case)
  std::string value;
  bool has_value = false;  // a key alone is a true boolean
  // A tab or carriage return stands inside the value outside quotes: git
  // versions read it differently (older ones as a space), so the value is
  // not known byte for byte. The value holds the older reading.
  bool spacing_varies = false;
};

// Calls `entry` for each entry of `text` in order, duplicates included.
// False where git would not read the text (a line git reports as bad, an
// unclosed quote, a part of a byte-order mark) or this reader does not read
// it the same way (a NUL); the entries before that point were given, and
// `stopped_line`, when given, receives the 1-based line where reading
// stopped. A whole UTF-8 byte-order mark at the start is skipped, as git
// skips it.
bool read_git_config_text(std::string_view text, const std::function<void(const GitConfigEntry&)>& entry,
                          int* stopped_line = nullptr);

// Whether a value is git's boolean false: "false", "no", "off", an empty
// value, or a number that is zero ("0", "-0", "0k").
bool git_config_false(std::string_view value);

// Whether an entry is git's boolean true: a key alone, or a value that is
// not false (git refuses other words; they count as true here).
bool git_config_true(const GitConfigEntry& entry);

}  // namespace kiv
