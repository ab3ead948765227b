/*
 * Reads a file only when its resolved path lies inside the resolved root and outside any git
 * folder. It then opens that resolved path again without following links and reads through the
 * descriptor, bounded by size, as UTF-8 text. Each rejection comes back as a ConfinedRefusal
 * reason, and read_confined_text keeps only the text.
 */
#include "agent/confined_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/fd.h"
#include "base/paths.h"
#include "base/utf8.h"

namespace kiv {

namespace fs = std::filesystem;

ConfinedText read_confined(const fs::path& path, const fs::path& root, size_t max_bytes) {
  auto refused = [](ConfinedRefusal why) { return ConfinedText{std::nullopt, why}; };
  std::error_code ec;
  fs::path real_root = fs::canonical(root, ec);
  // A root that cannot be resolved refuses every path as missing.
  if (ec) return refused(ConfinedRefusal::missing);
  fs::path real = fs::canonical(path, ec);
  if (ec) {
    struct stat st {};
    // A failed resolve is split: ENOENT or ENOTDIR from stat means missing, and any other failure
    // means unreadable.
    bool missing = ::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
    return refused(missing ? ConfinedRefusal::missing : ConfinedRefusal::unreadable);
  }
  if (!path_within(real, real_root)) return refused(ConfinedRefusal::outside);
  // The git-folder test runs on the path relative to the resolved root.
  if (in_git_folder(real.lexically_relative(real_root))) return refused(ConfinedRefusal::git_folder);

  // O_NOFOLLOW: a link swapped in after the check is not followed;
  // O_NONBLOCK: opening a FIFO without a writer does not wait.
  UniqueFd owned;
  do {
    owned.reset(::open(real.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  } while (!owned.valid() && errno == EINTR);
  const int fd = owned.get();
  // ELOOP means the final component became a link after resolution, and this is reported as
  // outside.
  if (fd < 0) return refused(errno == ELOOP ? ConfinedRefusal::outside : ConfinedRefusal::unreadable);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refused(ConfinedRefusal::unreadable);
  if (!S_ISREG(st.st_mode)) return refused(ConfinedRefusal::not_regular);
  // The size is checked before reading and again while reading, because the file can grow between
  // the two.
  if (static_cast<unsigned long long>(st.st_size) > max_bytes) return refused(ConfinedRefusal::too_large);
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refused(ConfinedRefusal::unreadable);
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > max_bytes) return refused(ConfinedRefusal::too_large);  // grew while being read
  }
  // Invalid UTF-8 is refused as not text only after the whole file has been read.
  if (!utf8::is_valid(data)) return refused(ConfinedRefusal::not_text);
  return ConfinedText{std::move(data), ConfinedRefusal::none};
}

std::optional<std::string> read_confined_text(const fs::path& path, const fs::path& root, size_t max_bytes) {
  return read_confined(path, root, max_bytes).text;
}

}  // namespace kiv
