// The owners of one open file descriptor and of one directory stream.
#pragma once

#include <dirent.h>

#include <memory>
#include <utility>

namespace kiv {

// Closes the descriptor it holds when it goes out of scope. Move-only; an
// empty owner holds -1.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (if any) and takes `fd`.
  void reset(int fd = -1);
  // Closes the held descriptor now and reports how that went: 0, or the
  // system's error number. For a file whose contents must be complete, where
  // a failed close means a failed write. Empty afterwards either way.
  int close();

 private:
  int fd_ = -1;
};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
// Closes the directory stream it holds when it goes out of scope.
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

}  // namespace kiv
