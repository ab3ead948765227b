// A private folder that is removed with its contents at the end of its scope.
#pragma once

#include <filesystem>
#include <string_view>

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

}  // namespace kiv
