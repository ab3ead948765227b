// The user's home directory, the per-user state folder and file helpers.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

namespace fs = std::filesystem;

// The home directory: "HOME" when set and not empty, else the user database's
// entry for the real user id when not empty, else none.
std::optional<fs::path> home_dir();

// Tests replace the user-database lookup to produce the no-home case.
void set_user_db_home_lookup(std::function<std::optional<fs::path>()> lookup);

// "~/.kiv", or the relative ".kiv" without a home directory.
fs::path kiv_dir();

// The system's temporary directory ("TMPDIR" when set, else /tmp).
fs::path temp_dir();

// Creates `dir` with its missing parents; new folders get `mode` (before the
// process's file-creation mask). Throws Error with the system's error.
void create_dirs(const fs::path& dir, unsigned mode = 0777);

// Creates the per-user state folder "~/.kiv" (and `sub` under it when given)
// owner-only (0700) and returns the folder.
fs::path ensure_private_dir(const fs::path& dir);

// Reads a whole file. Throws Error with the system's error.
std::string read_file(const fs::path& path);

// Reads a file block by block (at most 64 KiB each) and hands every block to
// `on_block`, which returns false to stop reading. Throws Error with the
// system's error.
void read_file_blocks(const fs::path& path, const std::function<bool(std::string_view)>& on_block);

// Writes `data` to a new temporary file beside `path` (mode `mode`), flushes
// it to disk and renames it over `path`. When `path` is a symbolic link, the
// link's target is replaced and the link stays.
void write_file_atomic(const fs::path& path, std::string_view data, unsigned mode = 0600);

// Sets the permission bits of `path` to 0600, retrying on EINTR.
void set_owner_only_mode(const fs::path& path);

// Current time in Unix seconds.
unsigned long long unix_now();

}  // namespace kiv
