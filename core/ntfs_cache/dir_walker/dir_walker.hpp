// DirWalk: lists a folder tree one item at a time in a fixed depth-first pre-order, while the
// folders themselves may be read in parallel on a WalkPool.
//
// Order (identical in serial and parallel mode, so slot numbers given in walk order never depend
// on thread timing): the root folder's entry first; every folder entry that is descended into is
// followed directly by its folder's items, each again followed by its own folder's items, before
// the next item of the outer list. Within a folder, items keep the order the kernel listed them
// in (unless `sort`), after the filters. A folder that cannot be read is still yielded, followed
// by one Io error in place of its items. Errors never end a walk.
//
// Thread safety: a DirWalk is consumed by one thread. In parallel mode folder reads, metadata
// reads and the folder callback run on pool threads, several at once, and on the consumer's
// thread for a folder it needs before any pool thread has started it; the callback must be
// thread-safe. Dropping a walk early discards the reads still running.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/ntfs_cache/dir_walker/walk_pool.hpp"

namespace vandrelle::ntfs_cache::dir_walker {

// The raw metadata fields kept with an entry (read without following a final symbolic link).
struct KeptStat {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint32_t mode = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint64_t nlink = 0;
  std::uint64_t size = 0;  // bytes; for a symbolic link the length of its target text
  bool has_mtime = false;
  std::int64_t mtime_sec = 0;
  std::uint32_t mtime_nsec = 0;
};

enum class MetaState : std::uint8_t {
  kFull,      // metadata read
  kTypeOnly,  // metadata read failed, the listing gave the type
  kNone,      // nothing could be read, or reading metadata is off
};

struct WalkEntry {
  std::uint32_t depth = 0;  // 0 for the root folder
  std::string file_name;    // raw bytes of the directory record (the root: its last component)
  std::shared_ptr<const std::string> folder_path;  // the folder holding it; shared per folder
  bool is_dir = false;
  bool is_file = false;
  bool is_symlink = false;
  MetaState meta = MetaState::kNone;
  std::optional<KeptStat> stat;  // only with MetaState::kFull and keep_stat
  bool descend = false;          // its children are read (it is a folder and within the depth limit)
  // Free for the folder callback to attach per-entry results for the consumer, computed on the
  // pool threads (the drive walk stores the interned name here). The walker never reads them.
  const void* user_ptr = nullptr;
  std::uint32_t user_bits = 0;

  // The entry's own path (folder path joined with the name); the root's configured path.
  std::string path() const;
};

struct WalkError {
  enum class Kind : std::uint8_t { kIo, kLoop, kBusy };
  Kind kind = Kind::kIo;
  int err = 0;           // errno for kIo
  std::string path;      // kIo: the path concerned, may be empty; kLoop: the child path
  std::string ancestor;  // kLoop: the ancestor it points to

  // "IO error for operation on <path>: <text>", "File system loop found: ...", or the busy text.
  std::string text() const;
  bool is_busy() const { return kind == Kind::kBusy; }
};

using WalkItem = std::variant<WalkEntry, WalkError>;

// Called once per folder read with (folder depth, folder path, the folder's items); may remove or
// change items before they are handed on. Sub-folders are read at the paths built from the names
// it leaves, so it must keep a descended entry's name. Runs on pool threads (or the consumer's) in parallel
// mode.
using FolderCallback =
    std::function<void(std::uint32_t depth, const std::string& folder_path, std::vector<WalkItem>& items)>;

struct Parallelism {
  enum class Mode : std::uint8_t { kSerial, kPool };
  Mode mode = Mode::kSerial;
  std::shared_ptr<WalkPool> pool;  // kPool: the pool to read on
  // kPool: how long start_walk waits for the pool to start the root folder's read; when it
  // passes first the walk yields one Busy error and ends. Absent: no wait, no Busy errors.
  std::optional<std::chrono::milliseconds> start_wait;

  static Parallelism serial() { return {}; }
  static Parallelism on(std::shared_ptr<WalkPool> pool,
                        std::optional<std::chrono::milliseconds> start_wait = std::nullopt) {
    return {Mode::kPool, std::move(pool), start_wait};
  }
  static Parallelism default_pool(std::optional<std::chrono::milliseconds> start_wait = std::nullopt) {
    return on(WalkPool::default_pool(), start_wait);
  }
  static Parallelism new_pool(std::size_t threads,
                              std::optional<std::chrono::milliseconds> start_wait = std::nullopt);
};

struct WalkOptions {
  std::string root;
  std::uint32_t min_depth = 0;           // entries above this depth are walked but not yielded
  std::uint32_t max_depth = UINT32_MAX;  // a folder at depth d is read only when d + 1 <= max
  FolderCallback callback;
  Parallelism parallelism;
  bool sort = false;          // sort each folder's list by name bytes
  bool skip_hidden = false;   // drop valid UTF-8 names starting with "."
  bool follow_links = false;  // descend into linked folders, reporting loops
  bool read_metadata = true;
  bool keep_stat = true;
};

class DirWalk {
 public:
  ~DirWalk();
  DirWalk(DirWalk&&) noexcept;
  DirWalk& operator=(DirWalk&&) noexcept;

  // The next item, or nullopt at the end. In parallel mode reads the next folder itself when no
  // pool thread has started it, else waits (sleeping on the list, without time limit) for it.
  std::optional<WalkItem> next();
  // The same without moving the item out: the pointer stays valid until the next call. Finished
  // folder lists are then released on the pool, so the consumer does not pay for freeing them.
  const WalkItem* next_ref();

 private:
  friend DirWalk start_walk(WalkOptions options);
  struct Rep;
  explicit DirWalk(std::unique_ptr<Rep> rep);
  std::unique_ptr<Rep> rep_;
};

// Builds the root entry and, in parallel mode, hands the root folder's read to the pool at once.
DirWalk start_walk(WalkOptions options);

// True for names that are valid UTF-8 and begin with ".".
bool is_hidden_name(std::string_view name);

}  // namespace vandrelle::ntfs_cache::dir_walker
