/*
 * Creates and removes private temporary folders. TempFolder owns a path made by mkdtemp and
 * deletes the whole tree when it is reassigned, destroyed or told to remove. PidTempFolder puts
 * one under the absolute temp directory with this process's pid in its name, first passing
 * owner_of to remove_stale_temps for older folders, then holds a non-blocking exclusive flock on
 * the new folder.
 */
#include "base/temp_folder.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "base/own_temp.h"
#include "base/paths.h"

namespace kiv {

TempFolder::TempFolder(const std::filesystem::path& parent, std::string_view prefix) {
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    error_ = errno;
    return;
  }
  path_ = std::move(pattern);
}

TempFolder::TempFolder(TempFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})), error_(other.error_) {}

TempFolder& TempFolder::operator=(TempFolder&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
    error_ = other.error_;
  }
  return *this;
}

void TempFolder::remove() {
  if (path_.empty()) return;
  std::error_code ec;
  // Errors land in ec, so the destructor never throws; the path is cleared either way, which makes
  // a second call do nothing.
  std::filesystem::remove_all(path_, ec);
  path_.clear();
}

PidTempFolder::PidTempFolder(std::string_view prefix) {
  // Children run in other folders and read the path from there, so the
  // folder is named absolutely.
  std::error_code ec;
  std::filesystem::path base = std::filesystem::absolute(temp_dir(), ec);
  if (ec) return;
  remove_stale_temps(base, StaleKind::folders, [prefix](std::string_view name) { return owner_of(prefix, name); });
  folder_ = TempFolder(base, std::string(prefix) + std::to_string(::getpid()) + "-");
  if (!folder_.ok()) return;
  lock_.reset(::open(folder_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (lock_.valid()) (void)::flock(lock_.get(), LOCK_EX | LOCK_NB);
}

std::optional<pid_t> PidTempFolder::owner_of(std::string_view prefix, std::string_view name) {
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  size_t dash = name.find('-');
  // The 7 counts the dash plus mkdtemp's six characters; e.g. "123-a1b2c3" after the prefix gives
  // dash 3 and size 10, so "123" is parsed as the pid.
  if (dash == std::string_view::npos || name.size() - dash != 7) return std::nullopt;
  return parse_pid(name.substr(0, dash));
}

}  // namespace kiv
