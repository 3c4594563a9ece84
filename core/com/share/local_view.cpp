#include "core/com/share/local_view.hpp"

#include <cerrno>
#include <filesystem>
#include <optional>

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/unique_fd.hpp"
#include "core/platform/real_user.hpp"

namespace vandrelle::com::share {

namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kFolderMode = 0700;
constexpr std::size_t kCopyChunkBytes = 1u << 20;
// openat2 answers EAGAIN when a rename elsewhere raced the walk; a few tries settle it.
constexpr int kResolveTries = 8;

std::string dot_if_empty(std::string_view rel) { return rel.empty() ? std::string(".") : std::string(rel); }

std::expected<base::UniqueFd, int> open_beneath(int dirfd, std::string_view rel, int flags, mode_t mode) {
  const std::string path = dot_if_empty(rel);
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0; attempt < kResolveTries; ++attempt) {
    const long fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return base::UniqueFd(static_cast<int>(fd));
    if (errno != EAGAIN && errno != EINTR) return std::unexpected(errno);
  }
  return std::unexpected(EAGAIN);
}

std::string join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  out.push_back('/');
  out += b;
  return out;
}

// Reads the names of a folder (without "." and "..") from its descriptor.
std::expected<std::vector<std::string>, int> folder_names(int dirfd) {
  base::UniqueFd copy(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return std::unexpected(errno);
  DIR* dir = ::fdopendir(copy.get());
  if (!dir) return std::unexpected(errno);
  copy.release();  // the stream owns it now
  ::rewinddir(dir);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// Removes `name` in `dirfd`: a folder with its contents, anything else by unlink. Links are
// removed themselves; the walk opens every subfolder with O_NOFOLLOW, so it never leaves the tree.
int remove_at(int dirfd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dirfd, name.c_str(), 0) == 0 ? 0 : errno;
  base::UniqueFd sub(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub) return errno;
  auto names = folder_names(sub.get());
  if (!names) return names.error();
  for (const std::string& child : *names) {
    if (const int err = remove_at(sub.get(), child); err != 0) return err;
  }
  return ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

int copy_bytes(int from, int to) {
  for (;;) {
    const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, kCopyChunkBytes, 0);
    if (n == 0) return 0;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
    break;  // not offered between these files: plain reads and writes
  }
  std::vector<char> buffer(kCopyChunkBytes);
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return errno;
      done += w;
    }
  }
}

// The kernel's name of an open file or folder.
std::optional<std::filesystem::path> fd_path(int fd) {
  std::string target(4096, '\0');
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(self.c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  return std::filesystem::path(target);
}

// A hidden name beside `name` for a file being written: ".<name>.vandrelle-put-<16 hex>".
std::string temp_name(std::string_view name) {
  unsigned char bytes[8];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = std::string(1, '.').append(name.substr(0, 160)).append(".vandrelle-put-");
  for (const unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace

void hand_to_real_user(int fd) {
  if (::geteuid() != 0) return;
  static const std::optional<platform::RealUser> user = platform::resolve_real_user();
  if (!user || user->uid == 0) return;
  [[maybe_unused]] const int ignored = ::fchown(fd, user->uid, user->gid);
}

std::expected<LocalView, int> LocalView::open(const std::string& root,
                                              const platform::WorkFolder& work_folder) {
  base::UniqueFd fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  if (work_folder.holds_fd(fd.get())) return std::unexpected(EACCES);
  return LocalView(std::move(fd), work_folder);
}

std::expected<base::UniqueFd, int> LocalView::open_guarded(std::string_view rel, int flags,
                                                           mode_t mode) const {
  auto fd = open_beneath(root_.get(), rel, flags, mode);
  if (fd && work_folder_.holds_fd(fd->get())) return std::unexpected(EACCES);
  return fd;
}

int LocalView::guard_entry(int parent, const std::string& name) const {
  base::UniqueFd entry(::openat(parent, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!entry) return errno;
  return work_folder_.holds_fd(entry.get()) ? EACCES : 0;
}

std::expected<base::UniqueFd, int> LocalView::open_file(std::string_view rel, int flags,
                                                        bool* created) const {
  if (created) *created = false;
  if (!(flags & O_CREAT)) return open_guarded(rel, flags, 0);
  // The folder is checked before anything is made in it: a new file never appears in the working
  // folder, not even for the moment a check after the creation would take.
  std::string name;
  if (auto parent = open_parent(rel, &name); !parent) return std::unexpected(parent.error());
  // Try to make it first, so the caller learns whether it is new (201 or 204) and only a new file
  // is handed to the real user; an existing one keeps its owner and mode.
  auto made = open_guarded(rel, flags | O_EXCL, kFileMode);
  if (made) {
    hand_to_real_user(made->get());
    if (created) *created = true;
    return made;
  }
  if (made.error() != EEXIST || (flags & O_EXCL)) return made;
  return open_guarded(rel, flags & ~O_CREAT, 0);
}

std::expected<struct stat, int> LocalView::stat(std::string_view rel) const {
  auto fd = open_guarded(rel, O_PATH, 0);
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(errno);
  return st;
}

std::expected<base::UniqueFd, int> LocalView::open_parent(std::string_view rel, std::string* name) const {
  if (rel.empty()) return std::unexpected(EINVAL);  // the root has no parent inside the share
  const auto slash = rel.rfind('/');
  *name = std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  const std::string_view parent = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  return open_guarded(parent, O_PATH | O_DIRECTORY, 0);
}

std::expected<struct stat, int> LocalView::lstat(std::string_view rel) const {
  struct stat st {};
  if (rel.empty()) {
    if (::fstat(root_.get(), &st) != 0) return std::unexpected(errno);
    return st;
  }
  std::string name;
  auto parent = open_parent(rel, &name);
  if (!parent) return std::unexpected(parent.error());
  if (::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
  return st;
}

std::expected<std::vector<LocalEntry>, int> LocalView::list(std::string_view rel) const {
  auto dir = open_guarded(rel, O_RDONLY | O_DIRECTORY, 0);
  if (!dir) return std::unexpected(dir.error());
  auto names = folder_names(dir->get());
  if (!names) return std::unexpected(names.error());
  std::vector<LocalEntry> entries;
  entries.reserve(names->size());
  for (std::string& name : *names) {
    LocalEntry entry{std::move(name), {}, false};
    if (::fstatat(dir->get(), entry.name.c_str(), &entry.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(entry.st.st_mode)) {
      // A link is listed as what it leads to, and only when that lies inside the share.
      auto target = stat(join(rel, entry.name));
      if (!target) continue;
      entry.st = *target;
      entry.is_link = true;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::expected<void, int> LocalView::make_folder(std::string_view rel) const {
  std::string name;
  auto parent = open_parent(rel, &name);
  if (!parent) return std::unexpected(parent.error());
  if (::mkdirat(parent->get(), name.c_str(), kFolderMode) != 0) return std::unexpected(errno);
  base::UniqueFd made(::openat(parent->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (made) hand_to_real_user(made.get());
  return {};
}

std::expected<std::string, int> LocalView::resolved_rel(std::string_view rel) const {
  auto target = open_guarded(rel, O_PATH, 0);
  if (!target) return std::unexpected(target.error());
  const auto where = fd_path(target->get());
  const auto root = fd_path(root_.get());
  if (!where || !root) return std::unexpected(EACCES);
  const std::filesystem::path inside = where->lexically_relative(*root);
  // openat2 kept the walk beneath the root, so the result lies below it; anything else is refused.
  if (inside.empty() || *inside.begin() == "..") return std::unexpected(EXDEV);
  return inside == "." ? std::string() : inside.string();
}

std::expected<bool, int> LocalView::replace_file(std::string_view rel_in,
                                                 const std::function<int(int fd)>& fill) const {
  std::string rel(rel_in);
  if (auto entry = lstat(rel); entry && S_ISLNK(entry->st_mode)) {
    auto resolved = resolved_rel(rel);
    if (!resolved) return std::unexpected(resolved.error());
    rel = std::move(*resolved);
  }
  std::string name;
  auto parent = open_parent(rel, &name);
  if (!parent) return std::unexpected(parent.error());
  struct stat old {};
  const bool existed = ::fstatat(parent->get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (existed && S_ISDIR(old.st_mode)) return std::unexpected(EISDIR);
  if (existed && !S_ISREG(old.st_mode)) return std::unexpected(EPERM);  // devices, sockets and pipes stay
  // An unnamed file leaves nothing behind when the daemon dies during a long upload; where the file
  // system has no such files, a hidden name that no client asked for serves.
  std::string temp;
  base::UniqueFd fd(::openat(parent->get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, kFileMode));
  if (!fd && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    temp = temp_name(name);
    fd.reset(::openat(parent->get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      kFileMode));
  }
  if (!fd) return std::unexpected(errno);
  const auto discard = [&](int err) -> std::expected<bool, int> {
    fd.reset();
    if (!temp.empty()) ::unlinkat(parent->get(), temp.c_str(), 0);
    return std::unexpected(err);
  };
  if (const int err = fill(fd.get()); err != 0) return discard(err);
  if (existed) {
    // The new content takes the old file's place with the old file's mode and owner.
    (void)::fchmod(fd.get(), old.st_mode & 07777);
    if (::geteuid() == 0) (void)::fchown(fd.get(), old.st_uid, old.st_gid);
  } else {
    hand_to_real_user(fd.get());
  }
  // The content is on the disk before the name points at it, so after a crash the name holds the
  // old content or the new one, never a truncated file. (The folder is not flushed: a crash may then
  // undo the rename, which leaves the old file, whole.)
  if (::fsync(fd.get()) != 0) return discard(errno);
  if (temp.empty()) {
    temp = temp_name(name);
    const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
    if (::linkat(AT_FDCWD, self.c_str(), parent->get(), temp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      const int err = errno;
      temp.clear();
      return discard(err);
    }
  }
  if (::renameat(parent->get(), temp.c_str(), parent->get(), name.c_str()) != 0) return discard(errno);
  return !existed;
}

std::expected<void, int> LocalView::remove_tree(std::string_view rel) const {
  std::string name;
  auto parent = open_parent(rel, &name);
  if (!parent) return std::unexpected(parent.error());
  if (const int err = guard_entry(parent->get(), name); err != 0) return std::unexpected(err);
  // remove_at needs a searchable folder descriptor, which an O_PATH one is for *at calls.
  if (const int err = remove_at(parent->get(), name); err != 0) return std::unexpected(err);
  return {};
}

std::expected<void, int> LocalView::rename(std::string_view from, std::string_view to) const {
  std::string from_name, to_name;
  auto from_parent = open_parent(from, &from_name);
  if (!from_parent) return std::unexpected(from_parent.error());
  auto to_parent = open_parent(to, &to_name);
  if (!to_parent) return std::unexpected(to_parent.error());
  if (const int err = guard_entry(from_parent->get(), from_name); err != 0) return std::unexpected(err);
  if (::renameat(from_parent->get(), from_name.c_str(), to_parent->get(), to_name.c_str()) != 0)
    return std::unexpected(errno);
  return {};
}

std::expected<void, int> LocalView::copy(std::string_view from, std::string_view to, bool deep) const {
  auto st = stat(from);
  if (!st) return std::unexpected(st.error());
  if (S_ISDIR(st->st_mode)) {
    if (auto made = make_folder(to); !made) return made;
    if (!deep) return {};
    auto entries = list(from);
    if (!entries) return std::unexpected(entries.error());
    for (const LocalEntry& entry : *entries) {
      if (entry.is_link && S_ISDIR(entry.st.st_mode)) continue;
      if (auto copied = copy(join(from, entry.name), join(to, entry.name), true); !copied) return copied;
    }
    return {};
  }
  if (!S_ISREG(st->st_mode)) return std::unexpected(EPERM);  // devices, sockets and pipes stay put
  auto source = open_file(from, O_RDONLY);
  if (!source) return std::unexpected(source.error());
  auto target = open_file(to, O_WRONLY | O_CREAT | O_TRUNC);
  if (!target) return std::unexpected(target.error());
  if (const int err = copy_bytes(source->get(), target->get()); err != 0) return std::unexpected(err);
  return {};
}

}  // namespace vandrelle::com::share
