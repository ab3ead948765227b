#include "base/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/io.h"
#include "base/own_temp.h"
#include "base/utf8.h"

namespace kiv {

namespace {

std::optional<fs::path> user_db_home() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* result = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) != 0 || !result) return std::nullopt;
  if (!result->pw_dir || !*result->pw_dir) return std::nullopt;
  return fs::path(result->pw_dir);
}

std::function<std::optional<fs::path>()>& lookup_slot() {
  static std::function<std::optional<fs::path>()> slot = user_db_home;
  return slot;
}

}  // namespace

void set_user_db_home_lookup(std::function<std::optional<fs::path>()> lookup) {
  lookup_slot() = lookup ? std::move(lookup) : user_db_home;
}

std::optional<fs::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home);
  return lookup_slot()();
}

fs::path kiv_dir() {
  auto home = home_dir();
  return home ? *home / ".kiv" : fs::path(".kiv");
}

fs::path temp_dir() {
  const char* t = std::getenv("TMPDIR");
  if (t && *t) return fs::path(t);
  return fs::path("/tmp");
}

void create_dirs(const fs::path& dir, unsigned mode) {
  if (dir.empty()) return;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw Error::from_errno(EEXIST);
  }
  // Only a missing entry is ours to create; a link loop or a name that is
  // too long is reported as it is.
  if (errno != ENOENT) throw Error::from_errno(errno);
  if (dir.has_parent_path() && dir.parent_path() != dir) create_dirs(dir.parent_path(), mode);
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    // Something already there (a dangling link, a file made meanwhile) must
    // still be a directory.
    if (err != EEXIST || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      throw Error::from_errno(err);
  }
}

fs::path ensure_private_dir(const fs::path& dir) {
  std::error_code ec;  // a failed look-up is reported by create_dirs below
  bool existed = fs::is_directory(dir, ec);
  create_dirs(dir, 0700);
  if (!existed) ::chmod(dir.c_str(), 0700);
  return dir;
}

namespace {

constexpr const char* kNotRegularFile = "不是普通文件";

// A cap as a reader sees it: whole MiB or KiB where it divides.
std::string size_text(uint64_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " 字节";
}

Error too_large(uint64_t max_bytes) { return Error("文件过大(超过 " + size_text(max_bytes) + ")"); }

// Reads `fd` block by block and closes it; more than `max_bytes` in all
// throws before the block past the cap is handed on.
void read_blocks(UniqueFd owned, uint64_t max_bytes, const std::function<bool(std::string_view)>& on_block) {
  const int fd = owned.get();
  std::vector<char> buf(65536);
  uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error::from_errno(errno);
    }
    if (n == 0) return;
    total += static_cast<uint64_t>(n);
    if (total > max_bytes) throw too_large(max_bytes);
    if (!on_block(std::string_view(buf.data(), static_cast<size_t>(n)))) return;
  }
}

}  // namespace

void read_file_blocks(const fs::path& path, const std::function<bool(std::string_view)>& on_block,
                      uint64_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) throw Error::from_errno(errno);
  read_blocks(std::move(fd), max_bytes, on_block);
}

std::string read_file(const fs::path& path, uint64_t max_bytes) {
  std::string out;
  // Reserving the size up front spares the copies (and the fresh pages) of a
  // growing buffer; the blocks still run to the end of a file that grew.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<uint64_t>(st.st_size) > max_bytes) throw too_large(max_bytes);
    out.reserve(static_cast<size_t>(st.st_size) + 1);
  }
  read_file_blocks(
      path,
      [&](std::string_view block) {
        out.append(block);
        return true;
      },
      max_bytes);
  return out;
}

namespace {

// The status of an open descriptor that must name a regular file; throws
// otherwise.
struct stat regular_fd_stat(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw Error::from_errno(errno);
  if (!S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) throw Error::from_errno(EISDIR);
    throw Error(kNotRegularFile);
  }
  return st;
}

}  // namespace

int open_regular_file(const fs::path& path, int flags, unsigned mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) throw Error::from_errno(EISDIR);
    if (!S_ISREG(st.st_mode)) throw Error(kNotRegularFile);
  } else if (errno != ENOENT || (flags & O_CREAT) == 0) {
    throw Error::from_errno(errno);
  }
  UniqueFd fd;
  do {
    fd.reset(::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  } while (!fd.valid() && errno == EINTR);
  if (!fd.valid()) throw Error::from_errno(errno);
  // Something else may have been put in place since the look above.
  regular_fd_stat(fd.get());
  return fd.release();
}

void read_regular_file_blocks(const fs::path& path, uint64_t max_bytes,
                              const std::function<bool(std::string_view)>& on_block) {
  read_regular_fd_blocks(open_regular_file(path, O_RDONLY), max_bytes, on_block);
}

void read_regular_fd_blocks(int fd, uint64_t max_bytes, const std::function<bool(std::string_view)>& on_block) {
  UniqueFd owned(fd);
  struct stat st = regular_fd_stat(fd);
  // A file past the cap by its size is not read at all.
  if (static_cast<uint64_t>(st.st_size) > max_bytes) throw too_large(max_bytes);
  read_blocks(std::move(owned), max_bytes, on_block);
}

std::string read_regular_file(const fs::path& path, uint64_t max_bytes) {
  std::string out;
  read_regular_file_blocks(path, max_bytes, [&](std::string_view block) {
    out.append(block);
    return true;
  });
  return out;
}

bool path_within(const fs::path& path, const fs::path& root) {
  // Taken as they are, an empty or relative root or a ".." would let paths
  // in that lie elsewhere: such a question is answered no.
  auto climbs = [](const fs::path& x) { return std::find(x.begin(), x.end(), "..") != x.end(); };
  if (!root.is_absolute() || climbs(root) || climbs(path)) return false;
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

bool in_git_folder(const fs::path& path) {
  for (const fs::path& part : path) {
    const std::string& name = part.native();
    if (name.size() == 4 && utf8::ascii_lower(name) == ".git") return true;
  }
  return false;
}

fs::path follow_last_links(const fs::path& path) {
  fs::path target = path;
  std::error_code ec;
  for (int hops = 0; hops < 40 && fs::is_symlink(target, ec); ++hops) {
    fs::path next = fs::read_symlink(target, ec);
    if (ec) break;
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  return target;
}

fs::path real_location(const fs::path& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  if (ec) return path.lexically_normal();
  // Links at the last component are followed by hand, so that a dangling
  // one leads to the file that creating it would make.
  p = follow_last_links(p);
  fs::path real = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : real;
}

void write_file_atomic(const fs::path& path, std::string_view data, unsigned mode) {
  write_file_atomic_with(path, [data](int fd) { return write_all(fd, data); }, mode);
}

void write_file_atomic_with(const fs::path& path, const std::function<int(int)>& write_body, unsigned mode) {
  // Follow symbolic links (dangling ones too) so that the link stays and its
  // target is written.
  fs::path target = follow_last_links(path);
  fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string name;
  UniqueFd fd = create_own_temp(AT_FDCWD, (dir / target.filename()).native(), name);
  if (!fd.valid()) throw Error::from_errno(errno);
  auto fail = [&](int err) {
    fd.reset();
    ::unlink(name.c_str());
    throw Error::from_errno(err);
  };
  if (::fchmod(fd.get(), mode) != 0) fail(errno);
  if (int err = write_body(fd.get())) fail(err);
  if (::fsync(fd.get()) != 0) fail(errno);
  if (int err = fd.close(); err != 0) {
    ::unlink(name.c_str());
    throw Error::from_errno(err);
  }
  if (::rename(name.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(name.c_str());
    throw Error::from_errno(err);
  }
}

}  // namespace kiv
