// Temporary files and folders that name the process that made them, so
// that ones left behind by a process that died can be told from ones a live
// process still works in.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "base/own_temp.h"

namespace kiv {

// Removes the entries of `dir` that `owner_of` names a process for, when
// they belong to this user, are a regular file or a folder (never a link),
// their process no longer exists and no one holds a lock on them (a process
// of another process namespace that works in one keeps it locked). Never
// fails: what cannot be looked at or removed is left. `keep`, when given,
// is asked last and keeps the entries it names.
void remove_stale_temps(const std::filesystem::path& dir,
                        const std::function<std::optional<pid_t>(std::string_view name)>& owner_of,
                        const std::function<bool(std::string_view name)>& keep = {});

// A file replaced whole is first written beside it under kiv's own
// temporary name, ".<name>.kivtmp.<pid>.<6 letters or digits>"; this gives
// the pid of such a name.
std::optional<pid_t> replacement_temp_owner(std::string_view name);

// Removes the temporary files of replacing writes that ended runs left in
// `dir` (read through `dir_path`, which may be a /proc/self/fd link) as
// remove_stale_temps does, except any file the index of the repository
// around `real_dir` may list: a tracked file is the user's, whatever its name.
void remove_stale_replacement_temps(const std::filesystem::path& dir_path, const std::filesystem::path& real_dir);

// A git pathspec that leaves those temporary files out, wherever they lie.
inline constexpr std::string_view kReplacementTempExclusion = ":(exclude,glob)**/.*.kivtmp.[0-9]*.??????";

// Writes `data` to `path` (a link is followed and its target written) with
// mode `mode`: into a temporary file beside it, which this process holds
// locked, flushed and then renamed over the target, so that the file is never
// seen cut short. Temporary files that ended processes left in that folder
// are removed first. Throws Error with the system's error.
void write_file_replacing(const std::filesystem::path& path, std::string_view data, unsigned mode);

}  // namespace kiv
