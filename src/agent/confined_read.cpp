#include "agent/confined_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/utf8.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

bool lies_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> read_confined_text(const fs::path& path, const fs::path& root,
                                              size_t max_bytes) {
  std::error_code ec;
  fs::path real_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path real = fs::canonical(path, ec);
  if (ec || !lies_within(real, real_root)) return std::nullopt;

  // O_NOFOLLOW: a link swapped in after the check is not followed;
  // O_NONBLOCK: opening a FIFO without a writer does not wait.
  int fd;
  do {
    fd = ::open(real.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> result;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<unsigned long long>(st.st_size) <= max_bytes) {
    std::string data;
    char buf[65536];
    bool ok = true;
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
      if (data.size() > max_bytes) {  // grew while being read
        ok = false;
        break;
      }
    }
    if (ok && utf8::is_valid(data)) result = std::move(data);
  }
  ::close(fd);
  return result;
}

}  // namespace kiv
