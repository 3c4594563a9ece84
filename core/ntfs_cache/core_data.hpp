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

namespace vandrelle::index {

// What an open index batch remembers of one entry for one view.
struct PendingRecord {
  std::optional<std::uint64_t> old_position;  // its place in the view when the batch first touched it
  bool present_after = false;                 // the last recorded change was an insertion
  // The key it was found under. Entries of a batch change their records before the view is
  // flushed, so the view is no longer sorted by their current keys; later searches in the same
  // batch compare such entries by this key, the one the view is actually sorted by.
  std::optional<ViewKey> old_key;
};
// Keyed by drive << 32 | slot.
using PendingTable = std::unordered_map<std::uint64_t, PendingRecord>;

struct CoreData {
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

  std::size_t drive_count() const { return slots.size(); }
  IndexView& view(ViewKind k) { return views[static_cast<int>(k)]; }
  const IndexView& view(ViewKind k) const { return views[static_cast<int>(k)]; }

  // Appends a walked drive: its folder sizes are summed, and the result is moved into every
  // per-drive list. Returns the new drive index.
  std::uint8_t add_drive(DriveScanResult&& scan, const std::string& root, const std::string& server_name, bool local);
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

// The text naming a drive's root for display: its configured root, else the full path of slot
// 5, else slot 5's name, else "#" and the drive index.
std::string drive_root_text(const CoreData& core, std::size_t drive);

// While a batch is open, remembers that (drive, slot) enters (`present_after`) or leaves a view;
// false when no batch is open. The first change of an entry in a batch records where it stands
// in the (still unchanged) view. Callers remove an entry before changing its key fields and
// insert it after.
bool record_batched_view_change(CoreData& core, ViewKind kind, std::uint8_t drive, std::uint32_t slot, bool present_after);

// Brings one view up to date from its pending table and empties the table: every recorded old
// position leaves in one pass, then the live insertions go in at the places of their current
// keys (one by one below 8, in one merge pass from 8 on). Nothing when no batch is open.
void flush_pending_view(CoreData& core, ViewKind kind);

}  // namespace vandrelle::index
