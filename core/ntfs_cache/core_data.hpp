// CoreData: the shared state of the file-name index, every drive's records with their inode
// indexes, path resolvers and slot counters, and the five sorted views.
//
// The daemon keeps one CoreData behind one process-wide reader-writer lock: searches and routes
// read under its read side; watcher batches and remote mounts change it under its write side.
// Nothing here locks by itself. The per-drive lists are indexed by drive index and all have one
// element per drive (at most 256 drives).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/ntfs_cache/drive_walk.hpp"
#include "core/ntfs_cache/file_info.hpp"
#include "core/ntfs_cache/index_view.hpp"
#include "core/ntfs_cache/inode_index.hpp"
#include "core/ntfs_cache/unix_paths.hpp"
#include "core/ntfs_cache/view_order.hpp"
#include "core/ntfs_cache/watch_status.hpp"

namespace vandrelle::ntfs_cache {

// What an open index batch remembers of one entry for one view.
struct PendingViewChange {
  bool found = false;          // the entry stood in the view when the batch first touched it
  std::uint64_t position = 0;  // found: its position then; else where its key would go
  // Its key at the first change. Entries of a batch change their records before the view is
  // flushed, so the view is no longer sorted by their current keys; later searches in the same
  // batch compare such entries by this key, the one the view is actually sorted by.
  std::optional<ViewKey> key;
  bool insert = false;  // the last recorded change: insert (true) or remove
};
// Keyed by drive << 32 | slot.
using PendingTable = std::unordered_map<std::uint64_t, PendingViewChange>;

// A value that no state of any name index in this process has had before (see
// CoreData::change_stamp). Thread-safe.
std::uint64_t next_change_stamp();

struct CoreData {
  // Renewed from next_change_stamp() by every change of the entries or the views (each applied
  // create, delete, modify and rename, each added drive, each view rebuild), so two reads that
  // see the same stamp saw the same index -- also across different CoreData objects. A cached hit
  // list names slots; one kept from before a change may name a slot that is free or reused now, so
  // the result caches compare this before they serve one. Guarded by the index's lock like
  // everything here.
  std::uint64_t change_stamp = next_change_stamp();
  std::vector<DriveSlots> slots;
  std::vector<std::string> server_names;
  std::vector<std::uint8_t> local_flags;  // 1 local root, 0 mounted peer drive or failed scan
  std::vector<InodeIndex> inode_indexes;
  std::vector<std::uint32_t> next_id_vec;
  std::vector<std::deque<std::uint32_t>> free_slots;
  std::vector<UnixPaths> unix_paths;
  std::array<IndexView, kViewKinds> views;  // indexed by ViewKind
  std::map<std::uint8_t, std::string> drive_roots;
  std::map<std::string, std::uint8_t> root_drives;
  std::map<std::pair<std::uint8_t, std::uint32_t>, std::vector<ViewEntry>> saved_subtrees;
  // Present exactly while an index batch is open: the view changes deferred to its end.
  std::optional<std::array<PendingTable, kViewKinds>> pending_views;
  // (drive, path) of entries a change may not have reached: a file changed through a name that is
  // gone now, whose other names could not be read where the index has them, or an entry that
  // could not be filed because its folder was gone (that folder's move is still on its way).
  // Whoever applies the events checks them against the disk again.
  std::vector<std::pair<std::uint8_t, std::string>> recheck_paths;

  std::size_t drive_count() const { return slots.size(); }
  IndexView& view(ViewKind k) { return views[static_cast<int>(k)]; }
  const IndexView& view(ViewKind k) const { return views[static_cast<int>(k)]; }

  // Appends a walked drive: its folder sizes are summed, and the result is moved into every
  // per-drive list. Returns the new drive index.
  std::uint8_t add_drive(DriveScanResult&& scan, const std::string& root, const std::string& server_name,
                         bool local);
  // Builds all five views from the drives' records (in parallel), replacing the old ones.
  void build_views();

  std::size_t memory_bytes() const;
};

// The slot a drive records for an inode; none when the drive index names no drive.
std::optional<std::uint32_t> inode_to_slot(const CoreData& core, std::size_t drive, std::uint64_t inode);
// The inode of a live slot of a drive; none for a missing drive or a slot that is not live.
std::optional<std::uint64_t> is_live_slot(const CoreData& core, std::size_t drive, std::uint32_t slot);

// The index and its process-wide reader-writer lock, as a request handler finds them. Both outlive
// the request; the handler takes `lock` itself.
struct CoreAccess {
  std::shared_mutex* lock = nullptr;
  const CoreData* data = nullptr;
};

// The name index as the daemon shares it between requests and the watcher: searches read under the
// shared side of `lock`, watcher batches write under its exclusive side. Routes receive it as the
// route state "core_data_arc_rwlock".
struct SharedCore {
  mutable std::shared_mutex lock;
  std::unique_ptr<CoreData> data;  // GUARDED_BY(lock)
  // How the local drives are followed for changes (thread-safe on its own, outside `lock`).
  std::shared_ptr<WatchStatus> watch_status = std::make_shared<WatchStatus>();
};

// The text naming a drive's root for display: its configured root, else the full path of slot
// 5, else slot 5's name, else "#" and the drive index.
std::string drive_root_text(const CoreData& core, std::size_t drive);

}  // namespace vandrelle::ntfs_cache
