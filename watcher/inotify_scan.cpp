// Watches and listings: the first walk, folders that appear later, and the walk again after an
// overflow.
#include <cerrno>
#include <cstdio>

#include <dirent.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "watcher/backend.hpp"
#include "watcher/inotify_loop.hpp"
#include "watcher/status_text.hpp"

namespace vandrelle::watcher {

std::int64_t now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::string join_path(const std::string& folder, std::string_view name) {
  std::string out;
  out.reserve(folder.size() + 1 + name.size());
  out += folder;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

PathType path_type_of_mode(mode_t mode, nlink_t links) {
  if (S_ISDIR(mode)) return PathType::dir;
  if (S_ISREG(mode)) return links > 1 ? PathType::hard_link : PathType::file;
  if (S_ISLNK(mode)) return PathType::sym_link;
  return PathType::other;
}

PathType path_type_of_dirent(unsigned char d_type) {
  switch (d_type) {
    case DT_DIR:
      return PathType::dir;
    case DT_REG:
      return PathType::file;
    case DT_LNK:
      return PathType::sym_link;
    default:
      return PathType::other;
  }
}

std::optional<Error> InotifyLoop::set_up() {
  const std::string& root = tree_.root_path();
  inotify_fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify_fd_.valid()) return Error::from_errno(errno, "inotify_init1");
  stop_fd_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!stop_fd_.valid()) return Error::from_errno(errno, "eventfd");
  use_proc_fd_ = ::access("/proc/self/fd", X_OK) == 0;

  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return Error::from_errno(errno, "stat " + root);
  if (!S_ISDIR(st.st_mode)) return Error::from_errno(ENOTDIR, root);
  root_device_ = st.st_dev;
  // The root itself may be reached through a symbolic link: the user named it.
  int wd = ::inotify_add_watch(inotify_fd_.get(), root.c_str(), kEventMask);
  if (wd < 0) return Error::from_errno(errno, "inotify_add_watch " + root);
  tree_.set_root(wd);
  inodes_[wd] = st.st_ino;
  setting_up_ = true;
  scan({ScanItem{wd, /*emit_entries=*/false, /*descend_known=*/false}});
  setting_up_ = false;
  return std::nullopt;
}

base::UniqueFd InotifyLoop::open_watched(int wd, int& error) const {
  auto path = tree_.path_of(wd);
  auto inode = inodes_.find(wd);
  if (!path || inode == inodes_.end()) {
    error = ENOENT;
    return {};
  }
  // The root may be reached through a symbolic link (the user named it); nothing below it is.
  const int follow = tree_.root_wd() == wd ? 0 : O_NOFOLLOW;
  base::UniqueFd fd(::open(path->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | follow));
  if (!fd.valid()) {
    error = errno;
    return {};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || st.st_ino != inode->second) {
    error = ESTALE;
    return {};
  }
  return fd;
}

int InotifyLoop::add_watch(int fd, const std::string& path) {
  // The process's own cap stands for a system limit nobody may raise.
  if (const std::size_t cap = inotify_watch_cap(); cap != 0 && tree_.size() >= cap) {
    errno = ENOSPC;
    return -1;
  }
  int wd = add_watch_once(fd, path);
  if (wd < 0 && errno == ENOSPC) {
    if (raise_inotify_watch_limit()) wd = add_watch_once(fd, path);
    if (wd < 0) errno = ENOSPC;  // the limit, whatever the attempt to raise it met
  }
  return wd;
}

int InotifyLoop::add_watch_once(int fd, const std::string& path) {
  if (use_proc_fd_) {
    // The descriptor's /proc link leads to exactly the folder it has open, wherever the folders
    // above it have moved meanwhile; a path could name another folder by now.
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    return ::inotify_add_watch(inotify_fd_.get(), link, kEventMask);
  }
  return ::inotify_add_watch(inotify_fd_.get(), path.c_str(), kChildMask);
}

WatchTree::AddResult InotifyLoop::watch_child(int parent_fd, int parent_wd, const std::string& name,
                                              const std::string& path, std::vector<ScanItem>& stack,
                                              bool emit_entries, bool descend_known, bool announce) {
  using AddResult = WatchTree::AddResult;
  base::UniqueFd fd(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    // Not in its (verified) parent any more: deleted or moved on, and the queue says which. A
    // create reported now would name a folder whose contents nobody lists.
    if (announce && errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
      emit(EffectType::create, PathType::dir, path);
    }
    report_watch_failure(errno, path);
    return AddResult::no_parent;
  }
  if (announce) emit(EffectType::create, PathType::dir, path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return AddResult::no_parent;
  // Other file systems mounted inside the tree are not followed, as the drive walk does not.
  if (st.st_dev != root_device_) return AddResult::no_parent;
  int wd = add_watch(fd.get(), path);
  if (wd < 0) {
    report_watch_failure(errno, path);
    return AddResult::no_parent;
  }
  limit_reported_ = false;
  inodes_[wd] = st.st_ino;
  std::vector<int> stale;
  auto result = tree_.add_child(parent_wd, name, wd, &stale);
  if (result == AddResult::elsewhere && !setting_up_ && tree_.relocate(wd, parent_wd, name, &stale)) {
    // A watched folder met at a new place: it moved into a folder that was not watched yet (so
    // only the move-from half is queued, and will report the old place gone), or its rename was
    // lost in an overflow. File it where it is and report all it holds as new here. During
    // set-up the same inode twice means a bind mount; the first place stays.
    drop_watches(stale);
    stack.push_back(ScanItem{wd, /*emit_entries=*/true, /*descend_known=*/true});
    return AddResult::added;
  }
  drop_watches(stale);
  if (result == AddResult::added) {
    // Everything below a new folder is new too.
    stack.push_back(ScanItem{wd, emit_entries || descend_known, descend_known});
  } else if (result == AddResult::same && descend_known) {
    stack.push_back(ScanItem{wd, emit_entries, /*descend_known=*/true});
  }
  return result;
}

void InotifyLoop::watch_new_folder(int parent_wd, const std::string& name, bool announce, int attempts) {
  int error = 0;
  base::UniqueFd parent = open_watched(parent_wd, error);
  if (!parent.valid()) {
    // The parent's path is stale (an unread rename above it) or unreadable. Report the folder
    // under the path the queue knows; the pending rename carries it to where it is now.
    if (announce) emit(EffectType::create, PathType::dir, tree_.child_path(parent_wd, name).value_or(name));
    if (error != EACCES && error != EPERM && tree_.contains(parent_wd)) {
      deferred_.push_back(Deferred{ScanItem{-1, true, false, attempts}, parent_wd, name});
    }
    return;
  }
  std::vector<ScanItem> stack;
  watch_child(parent.get(), parent_wd, name, *tree_.child_path(parent_wd, name), stack, /*emit_entries=*/true,
              /*descend_known=*/false, announce);
  parent.reset();
  scan(std::move(stack));
}

void InotifyLoop::retry_deferred(bool final_round) {
  std::vector<Deferred> items;
  items.swap(deferred_);
  for (auto& d : items) {
    const int attempts = d.item.attempts + (final_round ? 1 : 0);
    // A folder still not found after a few rounds is gone; its removal came through the queue.
    if (attempts >= kMaxAttempts) continue;
    if (d.item.wd >= 0) {
      if (!tree_.contains(d.item.wd)) continue;
      ScanItem item = d.item;
      item.attempts = attempts;
      scan({item});
    } else if (tree_.contains(d.parent_wd)) {
      watch_new_folder(d.parent_wd, d.name, /*announce=*/false, attempts);
    }
  }
}

void InotifyLoop::scan(std::vector<ScanItem> stack) {
  // Depth-first with an explicit stack and one open folder at a time, so neither deep trees nor
  // wide folders run into stack or descriptor limits.
  while (!stack.empty() && !stop_requested_.load()) {
    ScanItem item = stack.back();
    stack.pop_back();
    if (resync_seen_ != nullptr) resync_seen_->insert(item.wd);
    scan_one(item, stack);
  }
}

void InotifyLoop::scan_one(const ScanItem& item, std::vector<ScanItem>& stack) {
  // The watch is in place before the listing starts, so every entry is either listed here or
  // reported by the watch (or both); none falls between.
  int error = 0;
  base::UniqueFd fd = open_watched(item.wd, error);
  if (!fd.valid()) {
    if (error == EACCES || error == EPERM) {
      report_watch_failure(error, tree_.path_of(item.wd).value_or(""));
    } else if (tree_.contains(item.wd)) {
      deferred_.push_back(Deferred{item, -1, {}});
    }
    return;
  }
  const std::string base = *tree_.path_of(item.wd);
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return;
  fd.release();
  std::vector<std::string> folders;  // watched after the listing, through the open folder
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    PathType type = path_type_of_dirent(entry->d_type);
    if (entry->d_type == DT_UNKNOWN) {
      struct stat est {};
      if (::fstatat(::dirfd(dir), entry->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = path_type_of_mode(est.st_mode, 1);
    }
    if (item.emit_entries) emit(EffectType::create, type, join_path(base, name));
    if (type == PathType::dir) folders.emplace_back(name);
  }
  for (const auto& name : folders) {
    std::string path = join_path(base, name);
    auto result =
        watch_child(::dirfd(dir), item.wd, name, path, stack, item.emit_entries, item.descend_known);
    // A folder new to the watcher found while resynchronising: its create was lost.
    if (result == WatchTree::AddResult::added && item.descend_known && !item.emit_entries) {
      emit(EffectType::create, PathType::dir, path);
    }
  }
  ::closedir(dir);
}

void InotifyLoop::report_watch_failure(int errno_value, const std::string& path) {
  // Gone or replaced by a non-folder: the queue reports that.
  if (errno_value == ENOENT || errno_value == ENOTDIR || errno_value == ELOOP) return;
  std::string_view prefix = status::kNotWatched;
  if (errno_value == ENOSPC) {
    // Every further folder fails the same way until a watch is freed; say it once.
    if (limit_reported_) return;
    limit_reported_ = true;
    prefix = status::kWatchLimit;
  }
  if (started_) {
    emit_status(prefix, path);
  } else {
    startup_status_.push_back(
        Event{now_ns(), status::text(prefix, path), std::nullopt, EffectType::other, PathType::watcher});
  }
}

void InotifyLoop::drop_watches(const std::vector<int>& wds) {
  for (int wd : wds) {
    ::inotify_rm_watch(inotify_fd_.get(), wd);
    inodes_.erase(wd);
  }
}

void InotifyLoop::on_overflow() {
  emit_status(status::kOverflow, tree_.root_path());
  if (root_gone_) return;
  // Lost events may include the creation of folders (now unwatched) and the removal of others.
  // Walk the whole tree again: watch what is missing, reporting its contents, and drop watches
  // whose folders are gone. Plain file changes lost with the queue cannot be recovered here.
  std::unordered_set<int> seen;
  resync_seen_ = &seen;
  const std::size_t deferred_before = deferred_.size();
  scan({ScanItem{*tree_.root_wd(), /*emit_entries=*/false, /*descend_known=*/true}});
  resync_seen_ = nullptr;
  // A folder the walk could not list hides what lies below it; keep every watch then.
  if (stop_requested_.load() || deferred_.size() != deferred_before) return;
  for (int wd : tree_.all()) {
    if (!seen.contains(wd) && tree_.contains(wd)) drop_watches(tree_.remove(wd));
  }
}

}  // namespace vandrelle::watcher
