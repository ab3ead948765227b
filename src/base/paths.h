// The user's home directory, the per-user state folder and file helpers.
#pragma once

#include <cstdint>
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

// Reads a whole file, of any kind (a pipe too). Throws Error with the
// system's error, or Error("文件过大(超过 {})") once more than `max_bytes`
// came.
std::string read_file(const fs::path& path, uint64_t max_bytes = UINT64_MAX);

// Reads a file block by block (at most 64 KiB each) and hands every block to
// `on_block`, which returns false to stop reading. Throws Error as read_file
// does, before any block past `max_bytes` is handed on.
void read_file_blocks(const fs::path& path, const std::function<bool(std::string_view)>& on_block,
                      uint64_t max_bytes = UINT64_MAX);

// Opens a file that a repository ships or a tool names without ever waiting
// on it: O_NONBLOCK (a FIFO without a peer does not block the open) and
// O_NOCTTY, close-on-exec, with `flags` for the access mode and O_CREAT,
// O_TRUNC, O_APPEND as needed. Only a regular file is accepted: what the
// path names is checked before the open (so that no device is ever opened)
// and the descriptor again after it. Returns the descriptor. Throws Error:
// "不是普通文件" for a FIFO, device or socket, the system's error otherwise
// (a directory gives the system's "Is a directory").
int open_regular_file(const fs::path& path, int flags, unsigned mode = 0666);

// Reads a regular file (opened as by open_regular_file) block by block, at
// most 64 KiB each, handing every block to `on_block`, which returns false
// to stop. A file larger than `max_bytes`, by its size or by growing while it
// is read, throws Error("文件过大(超过 {})") before any block past the cap is
// handed on; other failures throw as open_regular_file does.
void read_regular_file_blocks(const fs::path& path, uint64_t max_bytes,
                              const std::function<bool(std::string_view)>& on_block);

// The same for a descriptor already open for reading, which it takes over
// (and closes): it must name a regular file.
void read_regular_fd_blocks(int fd, uint64_t max_bytes, const std::function<bool(std::string_view)>& on_block);

// The whole regular file of at most `max_bytes`; throws as above.
std::string read_regular_file(const fs::path& path, uint64_t max_bytes);

// Whether `path` is `root` or lies below it, component by component (both
// taken as they are: the caller resolves them first). False when `root` is
// not absolute (an empty one included) or either holds a ".." component.
bool path_within(const fs::path& path, const fs::path& root);

// Whether one of the components of `path` names a git folder (".git", in
// any letter case: on a file system that ignores case .GIT is the same).
bool in_git_folder(const fs::path& path);

// `path` with symbolic links at its last component followed, dangling ones
// too, up to 40 links; the folders on the way are left as they are.
fs::path follow_last_links(const fs::path& path);

// Where `path` really leads: its folder resolved (canonical as far as it
// exists) and a symbolic link at its last component followed, a dangling one
// too, up to 40 links. A path that cannot be resolved at all is returned
// absolute and lexically normal.
fs::path real_location(const fs::path& path);

// Writes `data` to a new temporary file beside `path` (mode `mode`), flushes
// it to disk and renames it over `path`. When `path` is a symbolic link, the
// link's target is replaced and the link stays.
void write_file_atomic(const fs::path& path, std::string_view data, unsigned mode = 0600);

// The same, with the content written by `write_body` into the temporary
// file's descriptor; it returns 0, or the system's error number to fail with.
void write_file_atomic_with(const fs::path& path, const std::function<int(int)>& write_body, unsigned mode);

}  // namespace kiv
