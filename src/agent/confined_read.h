// Reading small text files that a repository or the user ships to the agent
// (project memory, SKILL.md). Such a file may be a symbolic link to a secret
// elsewhere or into the repository's git folder, a FIFO or a device: it is
// read only when its real location lies inside a given folder and outside
// every git folder, and it is a regular file of bounded size.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace kiv {

// Largest file read this way; larger files count as unreadable.
inline constexpr size_t kConfinedReadMaxBytes = 8u << 20;

// Why a file was not read.
enum class ConfinedRefusal {
  none,
  missing,      // nothing at the path (a dangling link included)
  outside,      // its real location lies outside the folder
  git_folder,   // its real location lies in a git folder
  not_regular,  // a FIFO, a device, a socket or a directory
  too_large,    // larger than the cap
  unreadable,   // the system refused to open or read it
  not_text,     // not valid UTF-8
};

struct ConfinedText {
  std::optional<std::string> text;  // set when the file was read
  ConfinedRefusal refusal = ConfinedRefusal::none;
};

// Reads `path` when it resolves (through symbolic links) to a regular file
// inside `root`, in no git folder, of at most `max_bytes`, holding UTF-8
// text; otherwise says why not.
ConfinedText read_confined(const std::filesystem::path& path, const std::filesystem::path& root,
                           size_t max_bytes = kConfinedReadMaxBytes);

// The text of read_confined, or nothing whatever the reason.
std::optional<std::string> read_confined_text(const std::filesystem::path& path,
                                              const std::filesystem::path& root,
                                              size_t max_bytes = kConfinedReadMaxBytes);

}  // namespace kiv
