// Copying a folder tree and putting it in place of another.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kiv {

// Copies the tree under `source` into the existing, empty directory `dest`
// without following symbolic links: regular files (contents and permission
// bits) and directories. Anything else (a link, device, FIFO or socket) is
// left out and its path relative to `source` appended to `skipped`. Throws
// Error at the first failure; what was copied before it stays.
void copy_tree(const std::filesystem::path& source, const std::filesystem::path& dest,
               std::vector<std::string>& skipped);

// How swap_into_place went: `err` is 0, or the system's error number of the
// step that failed; `moving_old` tells whether that was moving the old entry
// aside (else putting the new tree in place).
struct SwapResult {
  int err = 0;
  bool moving_old = false;
};

// Puts the tree `fresh` at `dest`: an existing entry there is first moved
// aside to `aside` (which must not exist); the caller removes it once done.
// On a failure the old entry is put back.
SwapResult swap_into_place(const std::filesystem::path& fresh, const std::filesystem::path& dest,
                           const std::filesystem::path& aside);

}  // namespace kiv
