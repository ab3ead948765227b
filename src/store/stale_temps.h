// Temporary files and folders that name the process that made them, so
// that ones left behind by a process that died can be told from ones a live
// process still works in.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace kiv {

// Removes the entries of `dir` that `owner_of` names a process for, when
// they belong to this user, are a regular file or a folder (never a link),
// their process no longer exists and no one holds a lock on them (a process
// of another process namespace that works in one keeps it locked). Never
// fails: what cannot be looked at or removed is left.
void remove_stale_temps(const std::filesystem::path& dir,
                        const std::function<std::optional<pid_t>(std::string_view name)>& owner_of);

// `text` as a decimal process id; none when it is empty, holds anything but
// digits or is out of range.
std::optional<pid_t> parse_pid(std::string_view text);

}  // namespace kiv
