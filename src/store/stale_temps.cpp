#include "store/stale_temps.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "base/error.h"
#include "base/fd.h"
#include "git/index.h"
#include "base/io.h"
#include "base/paths.h"

namespace kiv {

namespace fs = std::filesystem;

void remove_stale_replacement_temps(const fs::path& dir_path, const fs::path& real_dir) {
  remove_stale_temps(dir_path, StaleKind::files, own_temp_owner,
                     [&](std::string_view name) { return git_index_may_list(real_dir, name); });
}

void write_file_replacing(const fs::path& path, std::string_view data, unsigned mode) {
  // Follow symbolic links (dangling ones too) so that the link stays and its
  // target is written.
  fs::path target = follow_last_links(path);
  fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  remove_stale_replacement_temps(dir, dir);
  std::string name;
  UniqueFd fd = create_own_temp(AT_FDCWD, (dir / target.filename()).native(), name);
  if (!fd.valid()) throw Error::from_errno(errno);
  auto fail = [&](int err) {
    ::unlink(name.c_str());
    fd.reset();
    throw Error::from_errno(err);
  };
  if (::fchmod(fd.get(), mode) != 0) fail(errno);
  if (int err = write_all(fd.get(), data)) fail(err);
  if (::fsync(fd.get()) != 0) fail(errno);
  if (::rename(name.c_str(), target.c_str()) != 0) fail(errno);
  // The data is on disk (fsync above); closing only gives up the lock.
}

}  // namespace kiv
