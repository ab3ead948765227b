// Files replaced whole through a temporary file beside them (under kiv's
// own temporary name, see own_temp_name), and the sweep of the temporary
// files that ended runs left there.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/own_temp.h"

namespace kiv {

// Removes the temporary files of replacing writes that ended runs left in
// `dir` (read through `dir_path`, which may be a /proc/self/fd link) as
// remove_stale_temps does, regular files only, except any file the index of
// the repository around `real_dir` may list: a tracked file, and a folder,
// is the user's, whatever its name.
void remove_stale_replacement_temps(const std::filesystem::path& dir_path, const std::filesystem::path& real_dir);

// Writes `data` to `path` (a link is followed and its target written) with
// mode `mode`: into a temporary file beside it, which this process holds
// locked, flushed and then renamed over the target, so that the file is never
// seen cut short. Temporary files that ended processes left in that folder
// are removed first. Throws Error with the system's error.
void write_file_replacing(const std::filesystem::path& path, std::string_view data, unsigned mode);

}  // namespace kiv
