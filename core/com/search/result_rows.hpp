// Result rows: the readable form of (drive, slot) pairs for one page of a search.
//
// Search annotations (pins, colour groups) reach the rows and the pin ordering through
// `AnnotationLookup`, a view of the annotation state that the daemon hands over, so this module does
// not depend on the annotation store itself.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/ntfs_cache/core_data.hpp"
#include "core/records/paged_reply.hpp"

namespace vandrelle::com::search {

// One snapshot of the annotation state, asked by (drive, inode).
struct AnnotationLookup {
  bool enabled = false;
  // Changes whenever the annotations change, so a pin-ordered list cached under an older state is
  // not served again.
  std::uint64_t version = 0;
  std::function<bool(std::uint8_t drive, std::uint64_t inode)> is_pinned;
  std::function<std::optional<records::GroupMeta>(std::uint8_t drive, std::uint64_t inode)> group_of;
};
// Gives the snapshot in force; empty (switched off) when no annotation store exists.
using AnnotationSource = std::function<AnnotationLookup()>;

struct AnnotationFlags {
  bool enabled = false;                      // the annotation state's switch; rows get is_local when set
  bool pin = false;                          // pin_priority, false whenever !enabled
  bool groups = false;                       // use_groups, false whenever !enabled
  const AnnotationLookup* lookup = nullptr;  // set whenever `enabled`
};

// Whether the entry is live on a local drive (local flag 1, slot live in the drive's inode index).
bool is_live_local(const ntfs_cache::CoreData& core, std::size_t drive, std::uint32_t slot);

// One row. A free slot, or a drive beyond the index's drives (a cached list outliving a drive
// change), gives empty name and path, size and modified 0; the latter also an empty server_name.
// The caller holds the read lock of the index.
records::SearchResultItem build_result_row(const ntfs_cache::CoreData& core, ntfs_cache::ViewEntry pair,
                                           const AnnotationFlags& flags);

// The rows of `pairs`, in order: one after the other, or on the data-parallel pool. Both give the
// same list. The caller holds the read lock of the index for the whole build.
std::vector<records::SearchResultItem> build_result_rows(const ntfs_cache::CoreData& core,
                                                         std::span<const ntfs_cache::ViewEntry> pairs,
                                                         const AnnotationFlags& flags);
std::vector<records::SearchResultItem> collect_result_rows_parallel(
    const ntfs_cache::CoreData& core, std::span<const ntfs_cache::ViewEntry> pairs,
    const AnnotationFlags& flags);

// Moves pinned entries (live on a local drive, their inode pinned) to the front, keeping order on
// both sides. The caller holds the read lock of the index.
void order_by_pin_priority(std::vector<ntfs_cache::ViewEntry>& pairs, const ntfs_cache::CoreData& core,
                           const AnnotationLookup& lookup);

}  // namespace vandrelle::com::search
