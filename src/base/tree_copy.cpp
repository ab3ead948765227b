/*
 * Copies a directory tree through descriptors opened relative to their parent, never following
 * symbolic links, and swaps a finished tree into place by renames. copy_tree opens both roots for
 * copy_tree_at, which lists each directory, recurses into subdirectories and hands regular files
 * to copy_file_at. Other kinds of entry, and entries that became links between the look and the
 * open, go to `skipped` by relative path; any other failure throws through copy_failure.
 */
#include "base/tree_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/error.h"
#include "base/escape.h"
#include "base/fd.h"
#include "base/io.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void copy_failure(const fs::path& path, int err) {
  throw Error::from_errno(err).context("复制 " + escape_control_chars(path.string()) + " 失败");
}

void copy_file_at(int src_dir, int dst_dir, const char* name, const fs::path& shown, const fs::path& rel,
                  std::vector<std::string>& skipped) {
  // O_NONBLOCK: an entry swapped for a FIFO since it was looked at must not
  // block the open.
  UniqueFd in(::openat(src_dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in.valid()) {
    // ELOOP from O_NOFOLLOW means the name became a symbolic link after the caller's fstatat; it
    // is skipped like any link.
    if (errno == ELOOP) {
      skipped.push_back(rel.string());
      return;
    }
    copy_failure(shown, errno);
  }
  struct stat st;
  if (::fstat(in.get(), &st) != 0) copy_failure(shown, errno);
  // The fstat on the open descriptor decides: a FIFO, device or directory put under the name since
  // the caller looked is skipped.
  if (!S_ISREG(st.st_mode)) {
    skipped.push_back(rel.string());
    return;
  }
  mode_t mode = st.st_mode & 0777;
  // O_EXCL refuses a name that already exists, and 0600 keeps the copy private until fchmod
  // applies the source's bits; only the low nine are kept, so setuid, setgid and sticky bits are
  // not copied.
  UniqueFd out(::openat(dst_dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) copy_failure(shown, errno);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      copy_failure(shown, errno);
    }
    if (n == 0) break;
    if (int err = write_all(out.get(), std::string_view(buf, static_cast<size_t>(n))); err != 0)
      copy_failure(shown, err);
  }
  if (::fchmod(out.get(), mode) != 0) copy_failure(shown, errno);
  if (int err = out.close(); err != 0) copy_failure(shown, err);
}

// Copies the entries of the open directory `src_dir` into `dst_dir`.
void copy_tree_at(UniqueFd src_dir, int dst_dir, const fs::path& shown, const fs::path& rel,
                  std::vector<std::string>& skipped) {
  UniqueDir dir(::fdopendir(src_dir.get()));
  if (dir == nullptr) copy_failure(shown, errno);
  // Ownership passes to the directory stream; `src` still names the same descriptor for the *at
  // calls below while `dir` lives.
  const int src = src_dir.release();  // the stream owns it now
  for (;;) {
    // errno is zeroed so that a null from readdir can tell the end of the listing (errno still 0)
    // from a read error.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) copy_failure(shown, errno);
      return;
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    fs::path entry_shown = shown / name;
    fs::path entry_rel = rel / name;
    struct stat st;
    if (::fstatat(src, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) copy_failure(entry_shown, errno);
    if (S_ISREG(st.st_mode)) {
      copy_file_at(src, dst_dir, entry->d_name, entry_shown, entry_rel, skipped);
    } else if (S_ISDIR(st.st_mode)) {
      if (::mkdirat(dst_dir, entry->d_name, 0777) != 0) copy_failure(entry_shown, errno);
      UniqueFd sub_src(::openat(src, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub_src.valid()) {
        // The source directory was swapped for a link or non-directory after fstatat: it is
        // skipped, and the empty directory just made stays in the copy.
        if (errno == ELOOP || errno == ENOTDIR) {
          skipped.push_back(entry_rel.string());
          continue;
        }
        copy_failure(entry_shown, errno);
      }
      UniqueFd sub_dst(::openat(dst_dir, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub_dst.valid()) copy_failure(entry_shown, errno);
      copy_tree_at(std::move(sub_src), sub_dst.get(), entry_shown, entry_rel, skipped);
    } else {
      skipped.push_back(entry_rel.string());
    }
  }
}

}  // namespace

void copy_tree(const fs::path& source, const fs::path& dest, std::vector<std::string>& skipped) {
  UniqueFd src(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!src.valid()) copy_failure(source, errno);
  UniqueFd dst(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dst.valid()) copy_failure(dest, errno);
  copy_tree_at(std::move(src), dst.get(), source, fs::path(), skipped);
}

SwapResult swap_into_place(const fs::path& fresh, const fs::path& dest, const fs::path& aside) {
  struct stat st;
  bool had_old = ::lstat(dest.c_str(), &st) == 0;
  if (had_old && ::rename(dest.c_str(), aside.c_str()) != 0) return {errno, true};
  if (::rename(fresh.c_str(), dest.c_str()) != 0) {
    int err = errno;
    // If putting the old entry back fails too, that error is dropped and the first one is
    // reported.
    if (had_old) (void)::rename(aside.c_str(), dest.c_str());
    return {err, false};
  }
  return {};
}

}  // namespace kiv
