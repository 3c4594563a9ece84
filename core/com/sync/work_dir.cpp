#include "core/com/sync/work_dir.hpp"

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/com/sync/scan.hpp"

namespace vandrelle::com::sync {

namespace {

// The names in an open folder (".", ".." left out); the descriptor stays the caller's.
std::vector<std::string> names_in(int dir_fd) {
  std::vector<std::string> out;
  base::UniqueFd copy(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return out;
  DIR* dir = ::fdopendir(copy.get());
  if (!dir) return out;
  copy.release();  // the stream owns it now
  ::rewinddir(dir);
  while (const dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    out.emplace_back(e->d_name);
  }
  ::closedir(dir);
  return out;
}

base::UniqueFd open_below(int dir_fd, const std::string& name) {
  return base::UniqueFd(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Calls `file(parent_fd, name, st)` for every entry below `dir_fd`, folders after what they hold
// (so that a removal can take a folder once it is empty). An explicit stack: a deleted tree in
// the trash may be deeper than the thread's stack would allow.
void walk(int dir_fd, const std::function<void(int, const std::string&, const struct stat&)>& visit) {
  struct Level {
    base::UniqueFd fd;
    std::vector<std::string> names;
    std::size_t next = 0;
    std::string name_in_parent;  // "" for the top
  };
  std::vector<Level> stack;
  {
    base::UniqueFd top(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
    if (!top) return;
    std::vector<std::string> names = names_in(top.get());
    stack.push_back({std::move(top), std::move(names), 0, ""});
  }
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.names.size()) {
      const std::string name = level.name_in_parent;
      stack.pop_back();
      if (stack.empty()) break;
      struct stat st {};
      if (::fstatat(stack.back().fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        visit(stack.back().fd.get(), name, st);
      continue;
    }
    const std::string name = level.names[level.next++];
    struct stat st {};
    if (::fstatat(level.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      base::UniqueFd below = open_below(level.fd.get(), name);
      if (!below) continue;
      std::vector<std::string> names = names_in(below.get());
      stack.push_back({std::move(below), std::move(names), 0, name});
      continue;
    }
    visit(level.fd.get(), name, st);
  }
}

// The folder of the work directory, or none when it does not exist (nothing to count or remove).
std::optional<base::UniqueFd> existing_dir(const RootDir& root, std::string_view rel) {
  auto st = root.lstat(rel);
  if (!st || !*st || !S_ISDIR((*st)->st_mode)) return std::nullopt;
  auto fd = root.open_dir(rel);
  if (!fd) return std::nullopt;
  // The handle RootDir gives is a path handle (O_PATH), which cannot be listed.
  base::UniqueFd listable(::openat(fd->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listable) return std::nullopt;
  return listable;
}

}  // namespace

WorkDirUsage work_dir_usage(const RootDir& root) {
  WorkDirUsage usage;
  if (auto trash = existing_dir(root, kTrashDir)) {
    usage.trash_entries = names_in(trash->get()).size();
    walk(trash->get(), [&](int, const std::string&, const struct stat& st) {
      if (S_ISREG(st.st_mode)) usage.trash_bytes += static_cast<std::uint64_t>(st.st_size);
    });
  }
  for (std::string_view rel : {kTmpDir, kIncomingDir})
    if (auto dir = existing_dir(root, rel))
      walk(dir->get(), [&](int, const std::string&, const struct stat& st) {
        if (!S_ISREG(st.st_mode)) return;
        usage.partial_bytes += static_cast<std::uint64_t>(st.st_size);
        ++usage.partial_files;
      });
  return usage;
}

std::uint64_t remove_partial_uploads(const RootDir& root, std::uint64_t cutoff_ns) {
  std::uint64_t removed = 0;
  for (std::string_view rel : {kTmpDir, kIncomingDir}) {
    auto dir = existing_dir(root, rel);
    if (!dir) continue;
    // Only the files directly in the folder: nothing of ours makes folders there.
    for (const std::string& name : names_in(dir->get())) {
      struct stat st {};
      if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
      if (mtime_ns_of(st) >= cutoff_ns) continue;
      if (::unlinkat(dir->get(), name.c_str(), 0) == 0) ++removed;
    }
  }
  return removed;
}

std::expected<void, SyncError> clear_work_dir(const RootDir& root, std::uint64_t cutoff_ns) {
  remove_partial_uploads(root, cutoff_ns);
  auto trash = existing_dir(root, kTrashDir);
  if (!trash) return {};
  int failed = 0;
  walk(trash->get(), [&](int parent, const std::string& name, const struct stat& st) {
    if (::unlinkat(parent, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && failed == 0)
      failed = errno;
  });
  if (failed != 0) return os_failure(failed);
  return {};
}

}  // namespace vandrelle::com::sync
