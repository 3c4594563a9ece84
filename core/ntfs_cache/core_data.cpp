#include "core/ntfs_cache/core_data.hpp"

#include <algorithm>

#include <tbb/parallel_invoke.h>

#include "core/ntfs_cache/full_path.hpp"
#include "core/ntfs_cache/view_order.hpp"

namespace vandrelle::index {
namespace {

std::uint64_t pending_key(std::uint8_t drive, std::uint32_t slot) { return static_cast<std::uint64_t>(drive) << 32 | slot; }

int compare_keys(const ViewKey& a, const ViewKey& b) {
  int c = 0;
  if (a.kind == ViewKind::kModified || a.kind == ViewKind::kSize) {
    c = a.number < b.number ? -1 : a.number > b.number ? 1 : 0;
  } else {
    c = a.text.compare(b.text);
    c = c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  if (c != 0) return c;
  if (a.drive != b.drive) return a.drive < b.drive ? -1 : 1;
  return a.slot < b.slot ? -1 : a.slot > b.slot ? 1 : 0;
}

}  // namespace

std::uint8_t CoreData::add_drive(DriveScanResult&& scan, const std::string& root, const std::string& server_name, bool local) {
  const auto drive = static_cast<std::uint8_t>(slots.size());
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
  return drive;
}

void CoreData::build_views() {
  const std::span<const DriveSlots> drives(slots);
  tbb::parallel_invoke([&] { views[0] = build_view(drives, ViewKind::kModified); },
                       [&] { views[1] = build_view(drives, ViewKind::kFullPath); },
                       [&] { views[2] = build_view(drives, ViewKind::kName); },
                       [&] { views[3] = build_view(drives, ViewKind::kSize); },
                       [&] { views[4] = build_view(drives, ViewKind::kExt); });
}

std::size_t CoreData::memory_bytes() const {
  std::size_t total = 0;
  for (std::size_t d = 0; d < slots.size(); ++d) {
    total += slots[d].capacity() * sizeof(FileInfo) + inode_indexes[d].memory_bytes() + unix_paths[d].memory_bytes();
  }
  for (const auto& v : views) total += v.memory_bytes();
  return total;
}

std::string drive_root_text(const CoreData& core, std::size_t drive) {
  if (drive < 256) {
    if (const auto it = core.drive_roots.find(static_cast<std::uint8_t>(drive)); it != core.drive_roots.end()) return it->second;
    if (auto p = entry_full_path(core.slots, drive, kRootSlot)) return *p;
  }
  if (drive < core.slots.size() && slot_is_live(core.slots[drive], kRootSlot)) {
    const std::string_view name = interned_name_bytes(core.slots[drive][kRootSlot].name);
    if (!name.empty()) return std::string(name);
  }
  return "#" + std::to_string(drive);
}

bool record_batched_view_change(CoreData& core, ViewKind kind, std::uint8_t drive, std::uint32_t slot, bool present_after) {
  if (!core.pending_views) return false;
  PendingTable& table = (*core.pending_views)[static_cast<int>(kind)];
  const std::uint64_t key = pending_key(drive, slot);
  if (const auto it = table.find(key); it != table.end()) {
    it->second.present_after = present_after;
    return true;
  }
  PendingRecord rec;
  rec.present_after = present_after;
  if (auto probe = view_key_of(core.slots, kind, drive, slot)) {
    const IndexView& view = core.view(kind);
    // Binary search over the unchanged view, reading entries already touched by this batch
    // through the keys they had when they were found (see PendingRecord::old_key).
    std::size_t lo = 0, hi = view.size();
    bool found = false;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      const ViewEntry e = view.at(mid);
      const auto touched = table.find(pending_key(e.drive, e.slot));
      const int c = touched != table.end() && touched->second.old_key ? compare_keys(*touched->second.old_key, *probe)
                                                                       : compare_view_entry(core.slots, e, *probe);
      if (c == 0) {
        lo = mid;
        found = true;
        break;
      }
      if (c < 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (found) {
      rec.old_position = lo;
      rec.old_key = std::move(probe);
    }
  }
  table.emplace(key, std::move(rec));
  return true;
}

void flush_pending_view(CoreData& core, ViewKind kind) {
  if (!core.pending_views) return;
  PendingTable table = std::move((*core.pending_views)[static_cast<int>(kind)]);
  (*core.pending_views)[static_cast<int>(kind)] = PendingTable{};
  if (table.empty()) return;
  IndexView& view = core.view(kind);

  std::vector<std::uint64_t> removals;
  std::vector<ViewKey> candidates;
  for (const auto& [key, rec] : table) {
    if (rec.old_position) removals.push_back(*rec.old_position);
    if (!rec.present_after) continue;
    const auto drive = static_cast<std::uint8_t>(key >> 32);
    const auto slot = static_cast<std::uint32_t>(key);
    if (auto probe = view_key_of(core.slots, kind, drive, slot)) candidates.push_back(std::move(*probe));
  }
  std::sort(removals.begin(), removals.end());
  view.remove_positions(removals);
  std::sort(candidates.begin(), candidates.end(), [](const ViewKey& a, const ViewKey& b) { return compare_keys(a, b) < 0; });

  if (candidates.size() < 8) {
    for (const auto& c : candidates) view.insert_at(view_search(core.slots, view, c), {c.drive, c.slot});
    return;
  }
  std::vector<PositionedEntry> batch;
  batch.reserve(candidates.size());
  std::size_t lower = 0;
  for (const auto& c : candidates) {
    lower = view_search(core.slots, view, c, lower);
    batch.push_back({lower, {c.drive, c.slot}});
  }
  view.store_entries(batch);
}

std::optional<std::uint32_t> inode_to_slot(const CoreData& core, std::size_t drive, std::uint64_t inode) {
  if (drive >= core.inode_indexes.size()) return std::nullopt;
  return core.inode_indexes[drive].slot_of(inode);
}

std::optional<std::uint64_t> is_live_slot(const CoreData& core, std::size_t drive, std::uint32_t slot) {
  if (drive >= core.inode_indexes.size()) return std::nullopt;
  return core.inode_indexes[drive].inode_of(slot);
}

}  // namespace vandrelle::index
