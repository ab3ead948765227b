// The temporary files kiv puts beside a file it replaces whole. They carry
// a name no one else's file is likely to carry,
// ".<name>.kivtmp.<pid>.<6 letters or digits>", so that one a killed run left
// behind can be told apart from the user's files and from one a live run is
// still writing (the writer holds a lock on it).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/fd.h"

namespace kiv {

// The longest file name most file systems take, in bytes.
inline constexpr size_t kNameMax = 255;

// ".<leaf>.kivtmp.<this pid>.<6 random letters or digits>", at most
// `max_bytes` long: a leaf too long for that is cut short, at a character
// boundary, since the mark, pid and suffix alone tell such a name and a file
// of any legal name must stay writable.
std::string own_temp_name(std::string_view leaf, size_t max_bytes = kNameMax);

// The pid in a name of that form; none for any other name.
std::optional<pid_t> own_temp_owner(std::string_view name);

// Creates a new temporary file for `leaf` in the folder `dir_fd` (AT_FDCWD
// for the current one; then `leaf` may name a folder too), mode 0600, never
// following a link, and takes a lock on it that lasts as long as the
// descriptor. `name` receives the name it was created under (with the
// folder part of `leaf`; a long leaf shortened to what the folder's file
// system takes). Returns an empty descriptor with errno set when none could
// be created.
UniqueFd create_own_temp(int dir_fd, std::string_view leaf, std::string& name);

// `text` as a decimal process id; none when it is empty, holds anything but
// digits or is out of range.
std::optional<pid_t> parse_pid(std::string_view text);

// What a sweep of stale temporaries takes: kiv's temporary files, or its
// private folders (removed with everything in them). A folder is never
// taken by a sweep of files, whatever its name: kiv makes no folder beside
// the user's files.
enum class StaleKind { files, folders };

// Removes the entries of `dir` of the kind `kind` that `owner_of` names a
// process for, when they belong to this user, are no link, their process no
// longer exists and no one holds a lock on them (a process of another
// process namespace that works in one keeps it locked). Never fails: what
// cannot be looked at or removed is left. `keep`, when given, is asked last
// and keeps the entries it names.
void remove_stale_temps(const std::filesystem::path& dir, StaleKind kind,
                        const std::function<std::optional<pid_t>(std::string_view name)>& owner_of,
                        const std::function<bool(std::string_view name)>& keep = {});

// A git pathspec that leaves those temporary files out, wherever they lie.
inline constexpr std::string_view kReplacementTempExclusion = ":(exclude,glob)**/.*.kivtmp.[0-9]*.??????";

}  // namespace kiv
