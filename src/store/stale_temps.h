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

// A file replaced whole is first written beside it as
// ".<name>.tmp.<pid>.XXXXXX"; this gives the pid of such a name.
std::optional<pid_t> replacement_temp_owner(std::string_view name);

// A git pathspec that leaves those temporary files out, wherever they lie.
inline constexpr std::string_view kReplacementTempExclusion = ":(exclude,glob)**/.*.tmp.[0-9]*.??????";

// Writes `data` to `path` (a link is followed and its target written) with
// mode `mode`: into a temporary file beside it, which this process holds
// locked, flushed and then renamed over the target, so that the file is never
// seen cut short. Temporary files that ended processes left in that folder
// are removed first. Throws Error with the system's error.
void write_file_replacing(const std::filesystem::path& path, std::string_view data, unsigned mode);

// `text` as a decimal process id; none when it is empty, holds anything but
// digits or is out of range.
std::optional<pid_t> parse_pid(std::string_view text);

}  // namespace kiv
