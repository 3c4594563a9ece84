#include "watcher/fanotify_engine.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/unique_fd.hpp"
#include "watcher/folder_table.hpp"
#include "watcher/inotify_loop.hpp"
#include "watcher/loop_thread.hpp"
#include "watcher/status_text.hpp"

#ifndef AT_HANDLE_FID
#define AT_HANDLE_FID 0x200
#endif

namespace vandrelle::watcher {

namespace {

// Every change to a name, and changes to the entries themselves (writes, modes, times).
// FAN_RENAME reports both halves of a move in one record.
constexpr std::uint64_t kMarkMask =
    FAN_CREATE | FAN_DELETE | FAN_RENAME | FAN_MODIFY | FAN_ATTRIB | FAN_ONDIR;

// How long the changes after a read of the queue gather before it is read again: short beside
// what a person notices, long beside one write.
constexpr std::chrono::milliseconds kGatherTime{10};

// A handle as the kernel reports it: its type, then its bytes. The file system is always the
// marked one, so its id is left out.
using HandleKey = std::string;

HandleKey key_of(const file_handle* fh) {
  HandleKey key(sizeof(int) + fh->handle_bytes, '\0');
  std::memcpy(key.data(), &fh->handle_type, sizeof(int));
  std::memcpy(key.data() + sizeof(int), fh->f_handle, fh->handle_bytes);
  return key;
}

struct HandleBuffer {
  file_handle fh;
  unsigned char bytes[MAX_HANDLE_SZ];
};

// The handle of entry `name` of the open folder `dirfd` (the entry itself, never a link's
// target), in the form fanotify reports it; absent when it has none. `mount_id` receives the
// mount the entry was reached through.
std::optional<HandleKey> handle_at(int dirfd, const char* name, int& mount_id) {
  HandleBuffer buffer{};
  buffer.fh.handle_bytes = MAX_HANDLE_SZ;
  int flags = AT_HANDLE_FID | (*name == '\0' ? AT_EMPTY_PATH : 0);
  if (::name_to_handle_at(dirfd, name, &buffer.fh, &mount_id, flags) != 0) {
    if (errno != EINVAL) return std::nullopt;
    // Kernels before 6.5 know no AT_HANDLE_FID; their plain handles are the same bytes for the
    // file systems that export handles.
    buffer.fh.handle_bytes = MAX_HANDLE_SZ;
    flags &= ~AT_HANDLE_FID;
    if (::name_to_handle_at(dirfd, name, &buffer.fh, &mount_id, flags) != 0) return std::nullopt;
  }
  return key_of(&buffer.fh);
}

std::string strip_trailing_slashes(std::string root) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

}  // namespace

class FanotifyLoop {
 public:
  FanotifyLoop(std::string root, FanotifyEngine::Sink sink)
      : root_(strip_trailing_slashes(std::move(root))), sink_(std::move(sink)) {}

  std::optional<Error> set_up();
  void run();
  void request_stop() {
    stop_requested_.store(true);
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_fd_.get(), &one, sizeof one);
  }
  void mute() { muted_.store(true); }
  bool on_own_thread() const { return std::this_thread::get_id() == thread_id_.load(); }

 private:
  // One name reported in a record: the folder's handle and the entry's name.
  struct DirName {
    HandleKey dir;
    std::string name;
  };

  bool read_available();
  // One record: its header (copied out, aligned) and its bytes in the read buffer.
  void handle_record(const fanotify_event_metadata& header, const char* record);
  void on_created(const DirName& at, const std::optional<HandleKey>& self, bool is_dir);
  void on_deleted(const DirName& at, const std::optional<HandleKey>& self, bool is_dir);
  void on_renamed(const DirName& from, const DirName& to, const std::optional<HandleKey>& self, bool is_dir);
  void on_modified(const DirName& at, bool is_dir);
  // After a file lost one name: the file under a name below the root it still has, as modified.
  void report_surviving_name(const HandleKey& key);
  void on_overflow();
  void on_root_gone(bool deleted);

  // The path of the folder with this handle as the nodes stand now, absent when it lies outside
  // the root. An unknown folder is looked up on disk once (see resolve_unknown).
  std::optional<std::string> dir_path(const HandleKey& key);
  std::optional<std::string> entry_path(const DirName& at);
  // What a created or moved entry is, read from the disk as the inotify backend does (a link, a
  // file with several names); a folder is known from the record.
  static PathType type_at(const std::string& path, bool is_dir);
  bool resolve_unknown(const HandleKey& key);
  // Opens the folder with this handle wherever it is now; -1 when it is gone.
  int open_handle(const HandleKey& key, int flags) const;
  void file_node(const HandleKey& key, const HandleKey& parent, std::string_view name);

  // Lists the folder (with everything below it on the same mount) and files a node for each
  // folder; with `report`, every entry is reported as created. Each folder listed is taken out of
  // `awaited` when one is given.
  void scan(const HandleKey& key, const std::string& path, bool report,
            std::unordered_set<HandleKey>* awaited = nullptr);

  void emit(EffectType effect, PathType type, std::string path, std::optional<std::string> associated = {});
  void emit_status(std::string_view prefix, std::string_view path);

  std::string root_;  // as given, the text every reported path starts with
  std::string root_real_;
  FanotifyEngine::Sink sink_;
  base::UniqueFd fan_fd_;
  base::UniqueFd stop_fd_;
  base::UniqueFd root_fd_;  // mount for open_by_handle_at
  int root_mount_id_ = -1;
  HandleKey root_key_;
  FolderTable folders_;
  // Folders found to lie outside the root (the mark sees the whole file system); forgotten when
  // it grows large, and for each folder that is filed (it may have moved in).
  std::unordered_set<HandleKey> outside_;
  bool root_gone_ = false;
  std::optional<std::string> last_modify_path_;
  std::vector<char> buffer_;

  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> muted_{false};
  std::atomic<std::thread::id> thread_id_{};
};

std::optional<Error> FanotifyLoop::set_up() {
  struct stat st {};
  if (::stat(root_.c_str(), &st) != 0) return Error::from_errno(errno, "stat " + root_);
  if (!S_ISDIR(st.st_mode)) return Error::from_errno(ENOTDIR, root_);
  char real[PATH_MAX];
  if (::realpath(root_.c_str(), real) == nullptr) return Error::from_errno(errno, "realpath " + root_);
  root_real_ = real;
  root_fd_.reset(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd_.valid()) return Error::from_errno(errno, "open " + root_);
  stop_fd_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!stop_fd_.valid()) return Error::from_errno(errno, "eventfd");
  // An unlimited queue: a burst is never dropped, so nothing has to be walked again.
  fan_fd_.reset(::fanotify_init(
      FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE | FAN_REPORT_DFID_NAME_TARGET,
      O_RDONLY | O_CLOEXEC | O_LARGEFILE));
  if (!fan_fd_.valid()) return Error::io(Error::from_errno(errno, "fanotify_init").message());
  if (::fanotify_mark(fan_fd_.get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kMarkMask, AT_FDCWD,
                      root_.c_str()) != 0) {
    return Error::io(Error::from_errno(errno, "fanotify_mark of the file system of " + root_).message());
  }
  auto key = handle_at(root_fd_.get(), "", root_mount_id_);
  if (!key) return Error::io(Error::from_errno(errno, "name_to_handle_at " + root_).message());
  root_key_ = std::move(*key);
  folders_.reset(root_key_);
  return std::nullopt;
}

void FanotifyLoop::run() {
  thread_id_.store(std::this_thread::get_id());
  ::pthread_setname_np(::pthread_self(), "vandrelle-watch");
  // The folders that exist now; whatever changes meanwhile waits in the queue.
  scan(root_key_, root_, /*report=*/false);
  if (stop_requested_.load()) return;
  emit_status(status::kLive, root_);
  emit_status(status::kFanotify, root_);
  pollfd fds[2] = {{fan_fd_.get(), POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
  pollfd stop_only = {stop_fd_.get(), POLLIN, 0};
  while (!stop_requested_.load()) {
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno != EINTR) break;
    if (stop_requested_.load()) break;
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
      if (!read_available()) break;
      // The mark sees every write on the file system, and a file written in many small pieces (a
      // log, a download) would wake this thread once per write. While nobody waits on the queue,
      // the kernel folds each further change of a queued entry into its record and wakes no one,
      // so the changes of the next moment are let gather before the queue is read again.
      ::poll(&stop_only, 1, static_cast<int>(kGatherTime.count()));
    }
  }
  if (!muted_.load()) emit_status(status::kDie, root_);
}

bool FanotifyLoop::read_available() {
  if (buffer_.empty()) buffer_.resize(256 * 1024);
  while (!stop_requested_.load()) {
    const ssize_t n = ::read(fan_fd_.get(), buffer_.data(), buffer_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      return false;
    }
    if (n == 0) break;
    last_modify_path_.reset();
    // Records are packed at 4-byte steps (their names vary in length), so each header is copied
    // out rather than read in place: it holds 8-byte fields.
    std::size_t offset = 0;
    const auto total = static_cast<std::size_t>(n);
    while (offset + sizeof(fanotify_event_metadata) <= total) {
      fanotify_event_metadata md;
      std::memcpy(&md, buffer_.data() + offset, sizeof md);
      if (md.event_len < sizeof md || offset + md.event_len > total) break;
      if (md.vers != FANOTIFY_METADATA_VERSION) return false;
      // Changes are named by handle; a descriptor that comes with an event anyway is closed with it.
      const base::UniqueFd event_fd(md.fd);
      if (stop_requested_.load()) break;
      handle_record(md, buffer_.data() + offset);
      offset += md.event_len;
    }
  }
  return true;
}

void FanotifyLoop::handle_record(const fanotify_event_metadata& header, const char* record) {
  const fanotify_event_metadata* md = &header;
  if ((md->mask & FAN_Q_OVERFLOW) != 0) {
    on_overflow();
    return;
  }
  if (root_gone_) return;
  std::optional<DirName> at, from, to;
  std::optional<HandleKey> self;
  const char* p = record + md->metadata_len;
  const char* end = record + md->event_len;
  while (p + sizeof(fanotify_event_info_header) <= end) {
    const auto* hdr = reinterpret_cast<const fanotify_event_info_header*>(p);
    if (hdr->len == 0 || p + hdr->len > end) break;
    const auto* info = reinterpret_cast<const fanotify_event_info_fid*>(p);
    const auto* fh = reinterpret_cast<const file_handle*>(info->handle);
    const char* name = reinterpret_cast<const char*>(fh->f_handle + fh->handle_bytes);
    switch (hdr->info_type) {
      case FAN_EVENT_INFO_TYPE_FID:
        self = key_of(fh);
        break;
      case FAN_EVENT_INFO_TYPE_DFID_NAME:
        at = DirName{key_of(fh), name};
        break;
      case FAN_EVENT_INFO_TYPE_OLD_DFID_NAME:
        from = DirName{key_of(fh), name};
        break;
      case FAN_EVENT_INFO_TYPE_NEW_DFID_NAME:
        to = DirName{key_of(fh), name};
        break;
      default:
        break;
    }
    p += hdr->len;
  }
  const bool is_dir = (md->mask & FAN_ONDIR) != 0;
  if ((md->mask & FAN_RENAME) != 0 && from && to) {
    on_renamed(*from, *to, self, is_dir);
    return;
  }
  // Records without a name are about a folder itself with no parent on this file system (its
  // root); the root's own time changes are not worth a record.
  if (!at) return;
  if ((md->mask & FAN_CREATE) != 0) on_created(*at, self, is_dir);
  if ((md->mask & (FAN_MODIFY | FAN_ATTRIB)) != 0) on_modified(*at, is_dir);
  if ((md->mask & FAN_DELETE) != 0) on_deleted(*at, self, is_dir);
}

void FanotifyLoop::on_created(const DirName& at, const std::optional<HandleKey>& self, bool is_dir) {
  auto path = entry_path(at);
  if (!path) return;
  emit(EffectType::create, type_at(*path, is_dir), *path);
  if (is_dir && self) file_node(*self, at.dir, at.name);
}

void FanotifyLoop::on_deleted(const DirName& at, const std::optional<HandleKey>& self, bool is_dir) {
  if (is_dir && self && *self == root_key_) {
    on_root_gone(/*deleted=*/true);
    return;
  }
  auto path = entry_path(at);
  if (is_dir && self) folders_.erase(*self);
  if (!path) return;
  emit(EffectType::destroy, is_dir ? PathType::dir : PathType::file, std::move(*path));
  if (!is_dir && self) report_surviving_name(*self);
}

void FanotifyLoop::report_surviving_name(const HandleKey& key) {
  // The removed name may have been one of several names of a file, and the changes made through
  // it were reported under it alone: whoever follows the changes may not have seen that name yet
  // (it reads the disk later, when the name is gone) and would never learn that the file changed.
  // The file is reported under a name it keeps.
  base::UniqueFd fd(open_handle(key, O_PATH));
  if (!fd.valid()) return;  // that was its last name
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || st.st_nlink == 0 || S_ISDIR(st.st_mode)) return;
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd.get());
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return;
  const std::string_view now(target, static_cast<std::size_t>(n));
  std::string kept;
  if (root_real_ == "/" && now.starts_with('/')) {
    kept = join_path(root_, now.substr(1));
  } else if (now.starts_with(root_real_) && now.size() > root_real_.size() && now[root_real_.size()] == '/') {
    kept = join_path(root_, now.substr(root_real_.size() + 1));
  } else {
    return;  // known only by names outside the tree, or by none the kernel can spell
  }
  // The text names the file only if the name is there now as that very file.
  struct stat at_name {};
  if (::lstat(kept.c_str(), &at_name) != 0 || at_name.st_ino != st.st_ino || at_name.st_dev != st.st_dev)
    return;
  emit(EffectType::modify, path_type_of_mode(at_name.st_mode, at_name.st_nlink), std::move(kept));
}

void FanotifyLoop::on_renamed(const DirName& from, const DirName& to, const std::optional<HandleKey>& self,
                              bool is_dir) {
  if (is_dir && self && *self == root_key_) {
    on_root_gone(/*deleted=*/false);
    return;
  }
  auto old_path = entry_path(from);
  auto new_path = entry_path(to);
  const PathType type = new_path ? type_at(*new_path, is_dir) : is_dir ? PathType::dir : PathType::file;
  if (old_path && new_path) {
    emit(EffectType::rename, type, *old_path, *new_path);
    if (!is_dir || !self) return;
    if (folders_.contains(*self)) {
      file_node(*self, to.dir, to.name);
    } else {
      // A folder never filed (made while the folders were listed at start): list it now.
      file_node(*self, to.dir, to.name);
      scan(*self, *new_path, /*report=*/true);
    }
    return;
  }
  if (old_path) {
    // Out of the tree: what lies below it is no longer composed into a path under the root.
    emit(EffectType::destroy, type, std::move(*old_path));
    if (is_dir && self) folders_.erase(*self);
    return;
  }
  if (!new_path) return;
  emit(EffectType::create, type, *new_path);
  if (is_dir && self) {
    // Into the tree: everything it brings is new here.
    file_node(*self, to.dir, to.name);
    scan(*self, *new_path, /*report=*/true);
  }
}

void FanotifyLoop::on_modified(const DirName& at, bool is_dir) {
  if (auto path = entry_path(at)) emit(EffectType::modify, is_dir ? PathType::dir : PathType::file, *path);
}

void FanotifyLoop::on_overflow() {
  // With an unlimited queue this takes the kernel running out of memory; the index walks the
  // drive again on this status.
  emit_status(status::kOverflow, root_);
}

void FanotifyLoop::on_root_gone(bool deleted) {
  if (root_gone_) return;
  if (deleted) emit(EffectType::destroy, PathType::dir, root_);
  emit_status(status::kRootGone, root_);
  root_gone_ = true;
  folders_.reset(root_key_);
}

std::optional<std::string> FanotifyLoop::dir_path(const HandleKey& key) {
  if (auto path = folders_.compose(key, root_)) return path;
  if (!folders_.contains(key) && !outside_.contains(key) && resolve_unknown(key))
    return folders_.compose(key, root_);
  return std::nullopt;
}

std::optional<std::string> FanotifyLoop::entry_path(const DirName& at) {
  auto dir = dir_path(at.dir);
  // A change to a folder itself (its mode, its times) names the folder and ".".
  if (!dir || at.name == ".") return dir;
  return join_path(*dir, at.name);
}

PathType FanotifyLoop::type_at(const std::string& path, bool is_dir) {
  if (is_dir) return PathType::dir;
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? path_type_of_mode(st.st_mode, st.st_nlink) : PathType::file;
}

int FanotifyLoop::open_handle(const HandleKey& key, int flags) const {
  HandleBuffer buffer{};
  buffer.fh.handle_bytes = static_cast<unsigned>(key.size() - sizeof(int));
  std::memcpy(&buffer.fh.handle_type, key.data(), sizeof(int));
  std::memcpy(buffer.fh.f_handle, key.data() + sizeof(int), buffer.fh.handle_bytes);
  return ::open_by_handle_at(root_fd_.get(), &buffer.fh, flags | O_CLOEXEC);
}

bool FanotifyLoop::resolve_unknown(const HandleKey& key) {
  // A folder neither listed at start nor reported since: outside the root (the usual case), or
  // made while the start listing ran. Where it is now is the best there is to go by.
  if (outside_.size() > (1u << 16)) outside_.clear();
  base::UniqueFd fd(open_handle(key, O_PATH | O_DIRECTORY));
  if (!fd.valid()) {
    outside_.insert(key);
    return false;
  }
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd.get());
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) {
    outside_.insert(key);
    return false;
  }
  const std::string_view now(target, static_cast<std::size_t>(n));
  std::string_view rest;
  if (now == root_real_) {
    rest = {};
  } else if (root_real_ == "/" && now.starts_with('/')) {
    rest = now.substr(1);
  } else if (now.starts_with(root_real_) && now.size() > root_real_.size() && now[root_real_.size()] == '/') {
    rest = now.substr(root_real_.size() + 1);
  } else {
    outside_.insert(key);
    return false;
  }
  // File each folder on the way down from the root, by what is there now.
  HandleKey parent = root_key_;
  base::UniqueFd dir(::dup(root_fd_.get()));
  std::vector<HandleKey> filed;  // from the top down
  while (!rest.empty() && dir.valid()) {
    const std::size_t slash = rest.find('/');
    const std::string name(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    int mount_id = -1;
    auto child = handle_at(dir.get(), name.c_str(), mount_id);
    if (!child || mount_id != root_mount_id_) break;
    if (!folders_.contains(*child)) {
      file_node(*child, parent, name);
      filed.push_back(*child);
    }
    parent = std::move(*child);
    dir.reset(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  // A folder filed only now was never listed: it was made, or moved here from a folder being
  // listed, while a listing ran, and no record reports what it holds. Its entries are reported now;
  // filed without them, a later move of the folder would carry nothing and they would be lost.
  // Listing the top one lists those below it, unless one of them moved away from it meanwhile:
  // that one is filed where the walk found it, and is reported there with all it holds, so the
  // queued record of its move finds it.
  std::unordered_set<HandleKey> awaited(filed.empty() ? filed.end() : filed.begin() + 1, filed.end());
  for (std::size_t i = 0; i < filed.size(); ++i) {
    if (i > 0 && !awaited.contains(filed[i])) continue;
    auto path = folders_.compose(filed[i], root_);
    if (!path) continue;
    // The top one's own record reports it; the others' were read while they lay outside.
    if (i > 0) emit(EffectType::create, PathType::dir, *path);
    scan(filed[i], *path, /*report=*/true, awaited.empty() ? nullptr : &awaited);
  }
  if (folders_.compose(key, root_)) return true;
  outside_.insert(key);
  return false;
}

void FanotifyLoop::file_node(const HandleKey& key, const HandleKey& parent, std::string_view name) {
  outside_.erase(key);
  folders_.file(key, parent, name);
}

void FanotifyLoop::scan(const HandleKey& key, const std::string& path, bool report,
                        std::unordered_set<HandleKey>* awaited) {
  // Depth-first with an explicit stack, one open folder at a time. A folder that moved on while
  // it waited is skipped: its move is in the queue.
  std::vector<std::pair<HandleKey, std::string>> stack{{key, path}};
  while (!stack.empty() && !stop_requested_.load()) {
    auto [dir_key, dir_path_text] = std::move(stack.back());
    stack.pop_back();
    // Opened by handle: the folder may have moved on since the record (its move waits in the
    // queue), and its entries are reported where the record put it; the move carries them on.
    base::UniqueFd fd(dir_key == root_key_ ? ::dup(root_fd_.get())
                                           : open_handle(dir_key, O_RDONLY | O_DIRECTORY));
    if (!fd) continue;
    DIR* dir = ::fdopendir(fd.get());
    if (dir == nullptr) continue;
    fd.release();  // the stream owns it now
    if (awaited != nullptr) awaited->erase(dir_key);
    while (dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      PathType type = path_type_of_dirent(entry->d_type);
      if (entry->d_type == DT_UNKNOWN) {
        struct stat est {};
        if (::fstatat(::dirfd(dir), entry->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = path_type_of_mode(est.st_mode, 1);
      }
      std::string child_path = join_path(dir_path_text, name);
      if (type != PathType::dir) {
        if (report) emit(EffectType::create, type, child_path);
        continue;
      }
      int mount_id = -1;
      auto child = handle_at(::dirfd(dir), entry->d_name, mount_id);
      if (child && folders_.contains(*child) && !folders_.filed_as(*child, dir_key, name) &&
          folders_.compose(*child, root_)) {
        // A folder already listed, met at another place: it moved since it was filed, and that
        // move still waits in the queue. Filed here, what was reported at its old place would be
        // out of reach of the records queued for it: a removal inside it would name the new
        // place, and the late move would carry the removed entry back. The queued move brings
        // the folder here with all it holds.
        continue;
      }
      if (report) emit(EffectType::create, type, child_path);
      // Another file system mounted inside the tree is not followed, as the drive walk does not.
      if (!child || mount_id != root_mount_id_) continue;
      file_node(*child, dir_key, name);
      stack.emplace_back(std::move(*child), std::move(child_path));
    }
    ::closedir(dir);
  }
}

void FanotifyLoop::emit(EffectType effect, PathType type, std::string path,
                        std::optional<std::string> associated) {
  if (muted_.load()) return;
  if (effect == EffectType::modify) {
    if (last_modify_path_ == path) return;
    last_modify_path_ = path;
  } else {
    last_modify_path_.reset();
  }
  sink_(Event{now_ns(), std::move(path), std::move(associated), effect, type});
}

void FanotifyLoop::emit_status(std::string_view prefix, std::string_view path) {
  emit(EffectType::other, PathType::watcher, status::text(prefix, path));
}

std::expected<std::unique_ptr<FanotifyEngine>, Error> FanotifyEngine::start(std::string root, Sink sink) {
  if (root.empty()) return std::unexpected(Error::invalid_argument("empty root path"));
  if (!sink) return std::unexpected(Error::invalid_argument("no event sink"));
  auto loop = std::make_shared<FanotifyLoop>(std::move(root), std::move(sink));
  if (auto error = loop->set_up()) return std::unexpected(std::move(*error));
  std::unique_ptr<FanotifyEngine> engine(new FanotifyEngine());
  engine->loop_ = loop;
  if (auto error = start_loop_thread(engine->thread_, loop)) return std::unexpected(std::move(*error));
  return engine;
}

void FanotifyEngine::stop() { stop_loop_thread(thread_, *loop_); }

FanotifyEngine::~FanotifyEngine() { stop(); }

}  // namespace vandrelle::watcher
