// A private folder that is removed with its contents at the end of its scope.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/fd.h"

namespace kiv {

class TempFolder {
 public:
  // An owner of nothing.
  TempFolder() = default;
  // Creates a fresh owner-only folder named `prefix` plus six random
  // characters inside `parent` (which must exist). On failure the owner is
  // empty and error() gives the system's error number.
  TempFolder(const std::filesystem::path& parent, std::string_view prefix);
  TempFolder(TempFolder&& other) noexcept;
  TempFolder& operator=(TempFolder&& other) noexcept;
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() { remove(); }

  bool ok() const { return !path_.empty(); }
  int error() const { return error_; }
  const std::filesystem::path& path() const { return path_; }
  // Removes the folder and everything in it now, quietly; empty afterwards.
  void remove();

 private:
  std::filesystem::path path_;
  int error_ = 0;
};

// A private folder under the system's temporary directory, named
// "<prefix><pid>-XXXXXX", that this process holds a lock on while it lives;
// removed with its contents. Folders of the same prefix that a process
// which no longer exists left behind are removed before a new one is made.
class PidTempFolder {
 public:
  explicit PidTempFolder(std::string_view prefix);
  bool ok() const { return folder_.ok(); }
  const std::filesystem::path& path() const { return folder_.path(); }

  // The pid in a name "<prefix><pid>-XXXXXX"; none for any other name.
  static std::optional<pid_t> owner_of(std::string_view prefix, std::string_view name);

 private:
  // Declared first so that the lock outlives the folder's removal.
  UniqueFd lock_;
  TempFolder folder_;
};

}  // namespace kiv
