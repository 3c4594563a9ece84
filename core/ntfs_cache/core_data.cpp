/*
 * Appends scanned drives to the index state, builds the sorted views over them and answers small
 * lookups on the result. Adding a drive does not touch the views, so its entries appear in them
 * only after a later rebuild. Both steps take a new change stamp, which marks results cached
 * earlier as old.
 */
#include "core/ntfs_cache/core_data.hpp"

#include <algorithm>
#include <atomic>

#include <tbb/parallel_invoke.h>

#include "core/ntfs_cache/full_path.hpp"
#include "core/ntfs_cache/view_order.hpp"

namespace vandrelle::ntfs_cache {

// Relaxed order is enough: callers need only a distinct number, and the atomic add gives each one
// its own.
std::uint64_t next_change_stamp() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}
std::uint8_t CoreData::add_drive(DriveScanResult&& scan, const std::string& root,
                                 const std::string& server_name, bool local) {
  change_stamp = next_change_stamp();
  // Taken before the push_back below, so it equals the new element's index: 0 for the first drive.
  const auto drive = static_cast<std::uint8_t>(slots.size());
  // Must come before the move on the next line, which empties the scan's slots.
  aggregate_directory_sizes(scan.slots);
  slots.push_back(std::move(scan.slots));
  server_names.push_back(server_name);
  local_flags.push_back(local ? 1 : 0);
  inode_indexes.push_back(std::move(scan.inode_index));
  next_id_vec.push_back(scan.next_id);
  free_slots.push_back(std::move(scan.free_slots));
  unix_paths.push_back(std::move(scan.unix_paths));
  drive_roots[drive] = root;
  root_drives[root] = drive;
  // Room for the changes to come: a walk leaves its tables full, and the first file created
  // afterwards would otherwise rebuild them while holding the write lock every search waits on.
  const std::size_t headroom = change_headroom(slots.back().size());
  slots.back().reserve(slots.back().size() + headroom);
  unix_paths.back().reserve_children(slots.back(), headroom);
  inode_indexes.back().reserve(inode_indexes.back().live_count() + headroom);
  return drive;
}

void CoreData::build_views() {
  change_stamp = next_change_stamp();
  const std::span<const DriveSlots> drives(slots);
  // The tasks only read the shared records and each writes its own element, so they need no lock
  // among themselves. The positions must match the ViewKind values, because view() indexes by
  // them.
  tbb::parallel_invoke([&] { views[0] = build_view(drives, ViewKind::kModified); },
                       [&] { views[1] = build_view(drives, ViewKind::kFullPath); },
                       [&] { views[2] = build_view(drives, ViewKind::kName); },
                       [&] { views[3] = build_view(drives, ViewKind::kSize); },
                       [&] { views[4] = build_view(drives, ViewKind::kExt); });
}

std::size_t CoreData::memory_bytes() const {
  std::size_t total = 0;
  for (std::size_t d = 0; d < slots.size(); ++d) {
    // Counts capacity, not size, so the headroom reserved in add_drive is included.
    total += slots[d].capacity() * sizeof(FileInfo) + inode_indexes[d].memory_bytes() +
             unix_paths[d].memory_bytes();
  }
  for (const auto& v : views) total += v.memory_bytes();
  return total;
}

std::string drive_root_text(const CoreData& core, std::size_t drive) {
  // Without this bound the cast would wrap: drive 256 would find drive 0's root.
  if (drive < 256) {
    if (const auto it = core.drive_roots.find(static_cast<std::uint8_t>(drive)); it != core.drive_roots.end())
      return it->second;
    if (auto p = entry_full_path(core.slots, drive, kRootSlot)) return *p;
  }
  if (drive < core.slots.size() && slot_is_live(core.slots[drive], kRootSlot)) {
    const std::string_view name = name_arena::interned_name_bytes(core.slots[drive][kRootSlot].name);
    if (!name.empty()) return std::string(name);
  }
  // Last resort, for example "#3" for drive 3.
  return std::string(1, '#').append(std::to_string(drive));
}

std::optional<std::uint32_t> inode_to_slot(const CoreData& core, std::size_t drive, std::uint64_t inode) {
  if (drive >= core.inode_indexes.size()) return std::nullopt;
  return core.inode_indexes[drive].slot_of(inode);
}

// Despite the name, success yields the inode rather than a flag.
std::optional<std::uint64_t> is_live_slot(const CoreData& core, std::size_t drive, std::uint32_t slot) {
  if (drive >= core.inode_indexes.size()) return std::nullopt;
  return core.inode_indexes[drive].inode_of(slot);
}

}  // namespace vandrelle::ntfs_cache
