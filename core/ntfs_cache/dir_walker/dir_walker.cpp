#include "core/ntfs_cache/dir_walker/dir_walker.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/unique_fd.hpp"

namespace vandrelle::ntfs_cache::dir_walker {
namespace {

struct linux_dirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

struct DirRecord {
  std::string name;
  unsigned char type;
};

std::string join_path(const std::string& folder, std::string_view name) {
  std::string out;
  out.reserve(folder.size() + 1 + name.size());
  out = folder;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// The root's own name: its last component, or the whole path when it has none ("/").
std::string last_component(const std::string& path) {
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  const std::string_view trimmed(path.data(), end);
  const std::size_t slash = trimmed.rfind('/');
  if (slash == std::string_view::npos) return std::string(trimmed);
  if (slash + 1 == trimmed.size()) return path;
  return std::string(trimmed.substr(slash + 1));
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    const unsigned char b = p[i];
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

KeptStat kept_from(const struct stat& st) {
  KeptStat k;
  k.dev = st.st_dev;
  k.ino = st.st_ino;
  k.mode = st.st_mode;
  k.uid = st.st_uid;
  k.gid = st.st_gid;
  k.nlink = st.st_nlink;
  k.size = static_cast<std::uint64_t>(st.st_size);
  k.has_mtime = true;
  k.mtime_sec = st.st_mtim.tv_sec;
  k.mtime_nsec = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  return k;
}

void set_type_from_mode(WalkEntry& e, mode_t mode) {
  e.is_dir = S_ISDIR(mode);
  e.is_file = S_ISREG(mode);
  e.is_symlink = S_ISLNK(mode);
}

void set_type_from_dtype(WalkEntry& e, unsigned char t) {
  e.is_dir = t == DT_DIR;
  e.is_file = t == DT_REG;
  e.is_symlink = t == DT_LNK;
}

// Reads every record of an open folder before any is converted, so the folder's descriptor is
// held only as long as the listing takes.
bool list_folder(int fd, std::vector<DirRecord>& out, int& err) {
  alignas(linux_dirent64) char buf[32768];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    for (long off = 0; off < n;) {
      const auto* d = reinterpret_cast<const linux_dirent64*>(buf + off);
      off += d->d_reclen;
      const char* name = d->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      out.push_back({std::string(name), d->d_type});
    }
  }
}

struct Ancestor {
  std::uint64_t dev;
  std::uint64_t ino;
  std::string path;
};

}  // namespace

std::string WalkEntry::path() const {
  if (!folder_path) return file_name;
  return join_path(*folder_path, file_name);
}

std::string WalkError::text() const {
  switch (kind) {
    case Kind::kIo: {
      const std::string what = std::strerror(err);
      if (path.empty()) return what;
      return "IO error for operation on " + path + ": " + what;
    }
    case Kind::kLoop:
      return "File system loop found: " + path + " points to an ancestor " + ancestor;
    case Kind::kBusy:
      return "The walk's thread pool was too busy or a dependency loop was detected; the walk was "
             "stopped before a possible deadlock";
  }
  return {};
}

bool is_hidden_name(std::string_view name) {
  return !name.empty() && name.front() == '.' && valid_utf8(name);
}

Parallelism Parallelism::new_pool(std::size_t threads, std::optional<std::chrono::milliseconds> start_wait) {
  return on(std::make_shared<WalkPool>(threads,
                                       [](std::size_t i) { return "vandrelle-walk-" + std::to_string(i); }),
            start_wait);
}

namespace {

// Everything a folder read needs, shared by the consumer and every pool task of one walk.
struct WalkContext {
  WalkOptions options;
  std::atomic<bool> cancelled{false};
};

// One folder's list as the consumer will receive it. In parallel mode `ready` is published with
// release order after `items` and `children` are complete.
struct ReadRequest {
  std::shared_ptr<const std::string> path;
  std::uint32_t depth;
  std::shared_ptr<const std::vector<Ancestor>> ancestors;  // only with follow_links
};

struct FolderList {
  std::atomic<bool> ready{false};
  // Set by whoever reads the folder: the pool task queued for it, or the consumer when it needs
  // the list before any pool thread has started on it.
  std::atomic<bool> claimed{false};
  ReadRequest request;  // written before the list is handed to the pool, read by the claimer
  std::vector<WalkItem> items;
  // Per item: the list of the folder it descends into (parallel mode), else null.
  std::vector<std::shared_ptr<FolderList>> children;
};

WalkEntry entry_from_record(const WalkContext& ctx, int dirfd,
                            const std::shared_ptr<const std::string>& folder, std::uint32_t depth,
                            DirRecord&& rec) {
  const WalkOptions& o = ctx.options;
  WalkEntry e;
  e.depth = depth;
  e.folder_path = folder;
  set_type_from_dtype(e, rec.type);
  const bool known = rec.type != DT_UNKNOWN;
  if (o.read_metadata || !known) {
    struct stat st;
    if (::fstatat(dirfd, rec.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      set_type_from_mode(e, st.st_mode);
      if (o.read_metadata) {
        e.meta = MetaState::kFull;
        if (o.keep_stat) e.stat = kept_from(st);
      }
    } else if (known && o.read_metadata) {
      e.meta = MetaState::kTypeOnly;
    }
  }
  e.file_name = std::move(rec.name);
  return e;
}

// Lists, converts and filters one folder. `children_out` receives, per resulting item, the
// request for the folder it descends into (or nothing).
std::vector<WalkItem> read_folder_children(const WalkContext& ctx, const ReadRequest& req,
                                           std::vector<std::optional<ReadRequest>>& children_out) {
  const WalkOptions& o = ctx.options;
  std::vector<WalkItem> items;
  children_out.clear();
  if (static_cast<std::uint64_t>(req.depth) + 1 > o.max_depth) return items;
  std::shared_ptr<const std::vector<Ancestor>> child_ancestors;
  if (o.follow_links) {
    auto list = req.ancestors ? std::make_shared<std::vector<Ancestor>>(*req.ancestors)
                              : std::make_shared<std::vector<Ancestor>>();
    struct stat st;
    if (::stat(req.path->c_str(), &st) == 0) list->push_back({st.st_dev, st.st_ino, *req.path});
    child_ancestors = std::move(list);
  }
  base::UniqueFd fd(::open(req.path->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<DirRecord> records;
  int err = 0;
  if (fd.get() < 0 || !list_folder(fd.get(), records, err)) {
    items.emplace_back(WalkError{WalkError::Kind::kIo, fd.get() < 0 ? errno : err, *req.path, {}});
  } else {
    items.reserve(records.size());
    for (auto& rec : records) {
      WalkEntry e = entry_from_record(ctx, fd.get(), req.path, req.depth + 1, std::move(rec));
      if (o.follow_links && e.is_symlink) {
        const std::string child = e.path();
        struct stat st;
        if (::stat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
          const Ancestor* hit = nullptr;
          for (const auto& a : *child_ancestors) {
            if (a.dev == st.st_dev && a.ino == st.st_ino) hit = &a;
          }
          if (hit != nullptr) {
            items.emplace_back(WalkError{WalkError::Kind::kLoop, ELOOP, child, hit->path});
            continue;
          }
          e.descend = true;
        }
      }
      if (e.is_dir) e.descend = true;
      items.emplace_back(std::move(e));
    }
  }
  if (o.skip_hidden) {
    std::erase_if(items, [](const WalkItem& it) {
      const auto* e = std::get_if<WalkEntry>(&it);
      return e != nullptr && is_hidden_name(e->file_name);
    });
  }
  if (o.sort) {
    std::stable_sort(items.begin(), items.end(), [](const WalkItem& a, const WalkItem& b) {
      const auto* ea = std::get_if<WalkEntry>(&a);
      const auto* eb = std::get_if<WalkEntry>(&b);
      if (ea == nullptr || eb == nullptr) return ea == nullptr && eb != nullptr;
      return ea->file_name < eb->file_name;
    });
  }
  if (o.callback) o.callback(req.depth, *req.path, items);
  for (auto& it : items) {
    auto* e = std::get_if<WalkEntry>(&it);
    if (e == nullptr || !e->descend) {
      children_out.emplace_back();
      continue;
    }
    if (static_cast<std::uint64_t>(e->depth) + 1 > o.max_depth) e->descend = false;
    children_out.emplace_back(
        ReadRequest{std::make_shared<const std::string>(e->path()), e->depth, child_ancestors});
  }
  return items;
}

// Reads one folder into its list, queues its sub-folders (newest first, so in reverse to have the
// first one read first), then publishes the list. Runs on a pool thread, or on the consumer's
// thread for a list it claimed. The pool takes its newest task first, so that it reads ahead
// close to where the consumer is; but a folder queued early can then stay buried under the
// sub-folders of later ones while the consumer waits for it, which is why the consumer may read
// it itself.
void read_list(const std::shared_ptr<WalkContext>& ctx, const std::shared_ptr<WalkPool>& pool,
               const std::shared_ptr<FolderList>& out) {
  std::vector<std::optional<ReadRequest>> child_requests;
  out->items = read_folder_children(*ctx, out->request, child_requests);
  out->request = {};
  out->children.resize(out->items.size());
  for (std::size_t i = 0; i < child_requests.size(); ++i) {
    if (!child_requests[i]) continue;
    out->children[i] = std::make_shared<FolderList>();
    out->children[i]->request = std::move(*child_requests[i]);
  }
  for (std::size_t i = child_requests.size(); i-- > 0;) {
    if (!child_requests[i]) continue;
    pool->submit([ctx, pool, child = out->children[i]] {
      if (ctx->cancelled.load(std::memory_order_relaxed)) return;
      if (child->claimed.exchange(true, std::memory_order_acq_rel)) return;  // the consumer has it
      read_list(ctx, pool, child);
    });
  }
  out->ready.store(true, std::memory_order_release);
  out->ready.notify_all();  // no system call unless the consumer sleeps on it
}

}  // namespace

struct DirWalk::Rep {
  std::shared_ptr<WalkContext> ctx;
  bool parallel = false;
  bool failed = false;  // the pool did not start in time: one Busy error, then the end
  std::optional<WalkEntry> root;
  std::optional<ReadRequest> root_request;
  std::shared_ptr<FolderList> root_list;  // parallel mode

  struct Frame {
    std::shared_ptr<FolderList> list;
    std::size_t pos = 0;
  };
  std::vector<Frame> stack;
  // The folder whose items come next: read lazily (serial) or awaited (parallel).
  std::optional<ReadRequest> pending_serial;
  std::shared_ptr<FolderList> pending_parallel;
  bool started = false;

  ~Rep() {
    if (ctx) ctx->cancelled.store(true, std::memory_order_relaxed);
    if (ctx && parallel) flush_released();
  }

  void push_pending() {
    if (pending_parallel) {
      // Most lists are ready by the time the consumer needs them; for the rest it sleeps on the
      // flag rather than yielding in a loop, which on a busy machine took the cores the pool
      // threads needed to finish that very list.
      std::atomic<bool>& ready = pending_parallel->ready;
      if (!ready.load(std::memory_order_acquire) &&
          !pending_parallel->claimed.exchange(true, std::memory_order_acq_rel)) {
        read_list(ctx, ctx->options.parallelism.pool, pending_parallel);
      }
      while (!ready.load(std::memory_order_acquire)) ready.wait(false, std::memory_order_acquire);
      stack.push_back({std::move(pending_parallel), 0});
      pending_parallel.reset();
    } else if (pending_serial) {
      auto list = std::make_shared<FolderList>();
      std::vector<std::optional<ReadRequest>> child_requests;
      list->items = read_folder_children(*ctx, *pending_serial, child_requests);
      list->children.resize(list->items.size());
      stack.push_back({std::move(list), 0});
      // Serial lists keep their requests beside the stack: stored per item in `serial_requests`.
      serial_requests.push_back(std::move(child_requests));
      pending_serial.reset();
    }
  }
  std::vector<std::vector<std::optional<ReadRequest>>> serial_requests;

  // Hands a finished list to the pool to be freed there (its items were allocated on the pool
  // threads anyway), or frees it here in serial mode.
  void release(std::shared_ptr<FolderList> list) {
    if (!parallel || !ctx->options.parallelism.pool) return;
    // In batches, so that handing lists over costs one task (and at most one wake-up) per many.
    released.push_back(std::move(list));
    if (released.size() >= 64) flush_released();
  }
  void flush_released() {
    if (released.empty()) return;
    ctx->options.parallelism.pool->submit([batch = std::move(released)]() mutable { batch.clear(); });
    released = {};
  }
  std::vector<std::shared_ptr<FolderList>> released;

  const WalkItem* next_ref() {
    if (!started) {
      started = true;
      if (failed) {
        busy_item = WalkItem(WalkError{WalkError::Kind::kBusy, 0, ctx->options.root, {}});
        return &*busy_item;
      }
      if (!root) return nullptr;
      if (root->descend) {
        if (parallel) {
          pending_parallel = root_list;
        } else {
          pending_serial = std::move(root_request);
        }
      }
      root_item = WalkItem(std::move(*root));
      root.reset();
      if (ctx->options.min_depth == 0) return &*root_item;
    }
    if (failed) return nullptr;
    for (;;) {
      push_pending();
      if (stack.empty()) return nullptr;
      Frame& top = stack.back();
      if (top.pos == top.list->items.size()) {
        release(std::move(top.list));
        stack.pop_back();
        if (!parallel) serial_requests.pop_back();
        continue;
      }
      const std::size_t i = top.pos++;
      const WalkItem& item = top.list->items[i];
      if (parallel) {
        if (top.list->children[i]) pending_parallel = std::move(top.list->children[i]);
      } else if (serial_requests.back()[i]) {
        pending_serial = std::move(serial_requests.back()[i]);
      }
      if (const auto* e = std::get_if<WalkEntry>(&item); e != nullptr && e->depth < ctx->options.min_depth)
        continue;
      return &item;
    }
  }
  std::optional<WalkItem> busy_item;
  std::optional<WalkItem> root_item;
};

DirWalk::DirWalk(std::unique_ptr<Rep> rep) : rep_(std::move(rep)) {}
DirWalk::~DirWalk() = default;
DirWalk::DirWalk(DirWalk&&) noexcept = default;
DirWalk& DirWalk::operator=(DirWalk&&) noexcept = default;

const WalkItem* DirWalk::next_ref() { return rep_->next_ref(); }

std::optional<WalkItem> DirWalk::next() {
  // The walk owns the item until the next call; moving it out leaves a shell that is never read.
  auto* item = const_cast<WalkItem*>(rep_->next_ref());
  if (item == nullptr) return std::nullopt;
  return std::move(*item);
}

DirWalk start_walk(WalkOptions options) {
  auto rep = std::make_unique<DirWalk::Rep>();
  rep->ctx = std::make_shared<WalkContext>();
  rep->ctx->options = std::move(options);
  const WalkOptions& o = rep->ctx->options;

  WalkEntry root;
  root.depth = 0;
  root.file_name = last_component(o.root);
  if (root.file_name != o.root) {
    // The folder holding the root, so that path() of the root entry gives the root's path.
    const std::size_t name_end = o.root.find_last_not_of('/');
    const std::size_t slash = o.root.find_last_of('/', name_end);
    if (slash != std::string::npos) {
      root.folder_path =
          std::make_shared<const std::string>(slash == 0 ? std::string("/") : o.root.substr(0, slash));
    }
  }
  struct stat st;
  if (::lstat(o.root.c_str(), &st) == 0) {
    set_type_from_mode(root, st.st_mode);
    if (o.read_metadata) {
      root.meta = MetaState::kFull;
      if (o.keep_stat) root.stat = kept_from(st);
    }
    // A configured root that is a link to a folder is still walked: the user named it.
    struct stat target;
    if (root.is_symlink && ::stat(o.root.c_str(), &target) == 0 && S_ISDIR(target.st_mode))
      root.descend = true;
  }
  if (root.is_dir) root.descend = true;
  if (o.max_depth == 0) root.descend = false;
  ReadRequest req{std::make_shared<const std::string>(o.root), 0, nullptr};
  rep->root = std::move(root);

  if (o.parallelism.mode == Parallelism::Mode::kPool && o.parallelism.pool && rep->root->descend) {
    rep->parallel = true;
    rep->root_list = std::make_shared<FolderList>();
    auto pool = o.parallelism.pool;
    const auto wait = o.parallelism.start_wait;
    // The start signal lets start_walk tell a busy pool from a slow read.
    struct StartSignal {
      std::mutex mu;
      std::condition_variable cv;
      bool started = false;
      bool abandoned = false;
    };
    auto signal = std::make_shared<StartSignal>();
    rep->root_list->request = std::move(req);
    // With a start wait the root is the pool's alone: a pool that does not start it in time is
    // reported as busy. Without one, the consumer may read it like any other folder.
    const bool pool_only = wait.has_value();
    rep->root_list->claimed.store(pool_only, std::memory_order_relaxed);
    pool->submit([ctx = rep->ctx, pool, list = rep->root_list, signal, pool_only] {
      {
        std::lock_guard lock(signal->mu);
        if (signal->abandoned) return;
        signal->started = true;
      }
      signal->cv.notify_all();
      if (ctx->cancelled.load(std::memory_order_relaxed)) return;
      if (!pool_only && list->claimed.exchange(true, std::memory_order_acq_rel)) return;
      read_list(ctx, pool, list);
    });
    if (wait) {
      std::unique_lock lock(signal->mu);
      if (!signal->cv.wait_for(lock, *wait, [&] { return signal->started; })) {
        signal->abandoned = true;
        rep->failed = true;
        rep->root.reset();
        rep->root_list.reset();
      }
    }
  } else {
    rep->root_request = std::move(req);
  }
  return DirWalk(std::move(rep));
}

}  // namespace vandrelle::ntfs_cache::dir_walker
