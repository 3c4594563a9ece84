/*
 * Turns (drive, slot) pairs into readable rows and can move pinned pairs to the front before rows
 * are made from them. One row, a sequential list and a parallel list go through the same make_row,
 * so they agree on stale pairs and annotations and differ only in who owns the scratch vector for
 * path parts. No lock is taken here, so the caller's read lock must also last while pool threads
 * run.
 */
#include "core/com/search/result_rows.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/ntfs_cache/full_path.hpp"
#include "name_arena/name_arena.hpp"

namespace vandrelle::com::search {

namespace {

// Fills the row step by step and returns early once the drive or slot turns out to be gone. A
// stale pair thus still yields a row, and the row count matches the pair count.
records::SearchResultItem make_row(const ntfs_cache::CoreData& core, ntfs_cache::ViewEntry pair,
                                   const AnnotationFlags& flags, std::vector<std::string_view>& parts) {
  records::SearchResultItem row;
  if (flags.enabled) row.is_local = is_live_local(core, pair.drive, pair.slot);
  if ((flags.pin || flags.groups) && flags.lookup) {
    // Pins and groups are kept by inode, and only entries live on a local drive have one to ask by.
    const bool local = pair.drive < core.local_flags.size() && core.local_flags[pair.drive] == 1;
    const std::optional<std::uint64_t> inode =
        local ? ntfs_cache::is_live_slot(core, pair.drive, pair.slot) : std::nullopt;
    // Set before the inode is known, so with pins requested an entry on a remote drive says false,
    // while without them the field stays unset.
    if (flags.pin) row.pinned = false;
    if (inode.has_value()) {
      const std::uint64_t key = inode.value_or(0);
      // Calling an empty std::function throws, so each callback is tested before use.
      if (flags.pin && flags.lookup->is_pinned) row.pinned = flags.lookup->is_pinned(pair.drive, key);
      if (flags.groups && flags.lookup->group_of) row.group = flags.lookup->group_of(pair.drive, key);
    }
  }
  if (pair.drive < core.server_names.size()) row.server_name = core.server_names[pair.drive];
  // Checked apart from the server names, since a stale drive number may lie beyond either vector.
  if (pair.drive >= core.slots.size()) return row;
  const ntfs_cache::DriveSlots& slots = core.slots[pair.drive];
  if (!ntfs_cache::slot_is_live(slots, pair.slot)) return row;
  const ntfs_cache::FileInfo& info = slots[pair.slot];
  fmt::memory_buffer name;
  name_arena::name_bytes_fmt(name, info.name);
  row.name.assign(name.data(), name.size());
  ntfs_cache::build_full_path(core.slots, pair.drive, pair.slot, parts, row.full_path);
  row.size = info.size;
  row.modified = info.modified;
  row.folder = info.is_dir == 1;
  return row;
}

}  // namespace

bool is_live_local(const ntfs_cache::CoreData& core, std::size_t drive, std::uint32_t slot) {
  // A drive without a flag counts as not local.
  if (drive >= core.local_flags.size() || core.local_flags[drive] != 1) return false;
  return ntfs_cache::is_live_slot(core, drive, slot).has_value();
}

records::SearchResultItem build_result_row(const ntfs_cache::CoreData& core, ntfs_cache::ViewEntry pair,
                                           const AnnotationFlags& flags) {
  std::vector<std::string_view> parts;
  return make_row(core, pair, flags, parts);
}

std::vector<records::SearchResultItem> build_result_rows(const ntfs_cache::CoreData& core,
                                                         std::span<const ntfs_cache::ViewEntry> pairs,
                                                         const AnnotationFlags& flags) {
  std::vector<records::SearchResultItem> rows;
  rows.reserve(pairs.size());
  std::vector<std::string_view> parts;
  for (const ntfs_cache::ViewEntry pair : pairs) rows.push_back(make_row(core, pair, flags, parts));
  return rows;
}

std::vector<records::SearchResultItem> collect_result_rows_parallel(
    const ntfs_cache::CoreData& core, std::span<const ntfs_cache::ViewEntry> pairs,
    const AnnotationFlags& flags) {
  // Each row is written into its own place, so the order needs no merge step.
  std::vector<records::SearchResultItem> rows(pairs.size());
  // Ranges of 64 rows or fewer are not split further, so a small page runs as one piece.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, pairs.size(), 64),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      // Declared inside the body, so no two threads write to the same scratch
                      // vector.
                      std::vector<std::string_view> parts;
                      for (std::size_t i = range.begin(); i < range.end(); ++i) {
                        // The annotation callbacks run here on several threads at once and must
                        // allow that.
                        rows[i] = make_row(core, pairs[i], flags, parts);
                      }
                    });
  return rows;
}

void order_by_pin_priority(std::vector<ntfs_cache::ViewEntry>& pairs, const ntfs_cache::CoreData& core,
                           const AnnotationLookup& lookup) {
  if (!lookup.is_pinned) return;
  // With B and D pinned, A, B, C, D becomes B, D, A, C.
  std::stable_partition(pairs.begin(), pairs.end(), [&](const ntfs_cache::ViewEntry pair) {
    if (!is_live_local(core, pair.drive, pair.slot)) return false;
    // The check above only tells that an inode exists; this call fetches its value for the pin
    // lookup.
    const auto inode = ntfs_cache::is_live_slot(core, pair.drive, pair.slot);
    return inode && lookup.is_pinned(pair.drive, *inode);
  });
}

}  // namespace vandrelle::com::search
