// Writing to a path the user named on the command line: a file to create
// or replace, or a stream they pointed at on purpose (`/dev/stdout`, a FIFO).
#pragma once

#include <filesystem>
#include <functional>

namespace kiv {

// For a path that names a FIFO or a character device (links followed): a
// descriptor open for writing into it, blocking, never renaming or
// truncating anything. -1 when the path names a regular file or nothing yet
// (the caller writes a file there). Any other kind (a socket, a block
// device, a folder) is refused with an Error naming the path, and so is a
// FIFO that nobody reads.
int open_named_stream(const std::filesystem::path& path, int extra_flags = 0);

// Writes the body (`write_body` returns 0 or the system's error number)
// to the path the user named: into the stream it names (see above), or to a
// new file renamed over the path with permission bits `mode`. Throws Error
// when the body could not be written whole.
void write_named_output(const std::filesystem::path& path, const std::function<int(int)>& write_body,
                        unsigned mode);

}  // namespace kiv
