// Reading small text files that a repository or the user ships to the agent
// (project memory, SKILL.md). Such a file may be a symbolic link to a secret
// elsewhere, a FIFO or a device: it is read only when its real location lies
// inside a given folder and it is a regular file of bounded size.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace kiv {

// Largest file read this way; larger files count as unreadable.
inline constexpr size_t kConfinedReadMaxBytes = 8u << 20;

// The whole content of `path` as valid UTF-8 text, or nothing when the file
// is missing, resolves (through symbolic links) to a place outside `root`, is
// no regular file, is larger than the cap, cannot be read or is not UTF-8.
std::optional<std::string> read_confined_text(const std::filesystem::path& path,
                                              const std::filesystem::path& root,
                                              size_t max_bytes = kConfinedReadMaxBytes);

}  // namespace kiv
