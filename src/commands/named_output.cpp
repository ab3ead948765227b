/*
 * Writes to a path the user named. open_named_stream looks at the path: nothing there or a regular
 * file gives -1, and write_named_output then writes a new file atomically; a FIFO or character
 * device is opened without blocking, checked again by fstat and set back to blocking. Any other
 * kind throws.
 */
#include "commands/named_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/error.h"
#include "base/escape.h"
#include "base/fd.h"
#include "base/paths.h"
#include "base/utf8.h"

namespace kiv {

namespace {

std::string shown(const std::filesystem::path& path) { return escape_control_chars(utf8::lossy(path.native())); }

bool is_stream(mode_t mode) { return S_ISFIFO(mode) || S_ISCHR(mode); }

Error refused(const std::filesystem::path& path) {
  return Error("「" + shown(path) + "」不是普通文件、管道或字符设备,拒绝写入");
}

}  // namespace

int open_named_stream(const std::filesystem::path& path, int extra_flags) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A missing path is not an error: the caller creates the file.
    if (errno == ENOENT) return -1;
    throw Error::from_errno(errno).context("无法写入「" + shown(path) + "」");
  }
  if (S_ISREG(st.st_mode)) return -1;
  if (!is_stream(st.st_mode)) throw refused(path);
  // Without waiting for a reader of a FIFO: one nobody reads is an error,
  // not a hang.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | extra_flags));
  // A non-blocking write open of a FIFO with no reader fails with ENXIO, which becomes the
  // no-reader message rather than a wait.
  if (!fd.valid()) {
    int err = errno;
    if (err == ENXIO && S_ISFIFO(st.st_mode)) throw Error("管道「" + shown(path) + "」没有读取方,未写入");
    throw Error::from_errno(err).context("无法写入「" + shown(path) + "」");
  }
  // What was opened is what was looked at: a node swapped in since for
  // something else is not written.
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || !is_stream(opened.st_mode)) throw refused(path);
  int flags = ::fcntl(fd.get(), F_GETFL);
  // Blocking again, so writes wait for a slow reader instead of failing with EAGAIN; if F_GETFL
  // fails, the flag stays set.
  if (flags != -1) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  // The caller now owns the descriptor and must close it.
  return fd.release();
}

void write_named_output(const std::filesystem::path& path, const std::function<int(int)>& write_body,
                        unsigned mode) {
  UniqueFd fd(open_named_stream(path));
  if (!fd.valid()) {
    try {
      write_file_atomic_with(path, write_body, mode);
    } catch (const Error& e) {
      throw e.context("写入「" + shown(path) + "」失败");
    }
    return;
  }
  int err = write_body(fd.get());
  // An error from the body wins over one from close, and an EINTR from close is not counted as a
  // failure.
  if (int close_err = fd.close(); close_err != 0 && err == 0 && close_err != EINTR) err = close_err;
  if (err != 0) throw Error::from_errno(err).context("写入「" + shown(path) + "」失败");
}

}  // namespace kiv
