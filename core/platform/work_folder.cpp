#include "core/platform/work_folder.hpp"

#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/unique_fd.hpp"
#include "core/platform/real_user.hpp"

namespace vandrelle::platform {

namespace fs = std::filesystem;

namespace {

// The kernel's name of an open file, or none. The name of a file or folder removed since it was
// opened ends in " (deleted)"; such a name is not a place and counts as unknown.
std::optional<fs::path> kernel_path(int fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size() || target[0] != '/') return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  if (target.ends_with(" (deleted)")) return std::nullopt;
  return fs::path(target);
}

}  // namespace

WorkFolder::WorkFolder(const fs::path& folder) {
  if (folder.empty()) return;
  std::error_code ec;
  fs::path resolved = fs::canonical(folder, ec);
  folder_ = ec ? fs::absolute(folder, ec).lexically_normal() : std::move(resolved);
  struct stat st {};
  if (::stat(folder_.c_str(), &st) == 0) id_ = Id{st.st_dev, st.st_ino};
}

WorkFolder WorkFolder::current() {
  // The kernel answers the current directory with its links already resolved, so this costs two
  // calls: the callers ask it for every file they open.
  WorkFolder out;
  std::error_code ec;
  out.folder_ = fs::current_path(ec);
  // A current directory that cannot be named (removed under the daemon) leaves nothing certain
  // to compare with: the guard then holds everything.
  if (ec || out.folder_.empty()) {
    out.folder_ = "/";
    return out;
  }
  struct stat st {};
  if (::stat(".", &st) == 0) out.id_ = Id{st.st_dev, st.st_ino};
  return out;
}

bool WorkFolder::holds(const fs::path& path) const {
  if (!guards_something()) return false;
  std::error_code ec;
  // weakly_canonical resolves every link of the part that exists, so a link elsewhere that leads
  // into the folder is seen for what it is.
  const fs::path resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return true;
  if (path_inside(resolved, folder_)) return true;
  // The folder may also be reached through a bind mount of it: then one of the levels that exist
  // is the folder itself under another name.
  if (!id_) return false;
  for (fs::path level = resolved;; level = level.parent_path()) {
    struct stat st {};
    if (::stat(level.c_str(), &st) == 0) {
      if (st.st_dev == id_->dev && st.st_ino == id_->ino) return true;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      return true;
    }
    if (level == level.root_path() || level.empty()) break;
  }
  return false;
}

bool WorkFolder::holds_fd(int fd) const {
  if (!guards_something()) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return true;
  if (id_ && st.st_dev == id_->dev && st.st_ino == id_->ino) return true;
  const auto where = kernel_path(fd);
  if (!where) return true;
  return path_inside(*where, folder_);
}

}  // namespace vandrelle::platform
