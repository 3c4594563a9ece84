// The orders of the five sorted views, the builders that create them from the drives' records,
// and the binary search that places single entries.
//
// Every view is ascending by its key, then drive index, then slot (so the order is total):
//   kModified  FileInfo::modified, unsigned
//   kFullPath  the full path bytes (build_full_path)
//   kName      the interned name bytes, no case folding
//   kSize      FileInfo::size, unsigned
//   kExt       name_extension (folders "\x00", no-dot names "\x01", trailing dot "")
// Byte keys compare as unsigned bytes, a prefix before its extensions. Slot 0 is never in a view;
// every live slot from 1 on (in practice the root, slot 5, and everything below) is in all five.
//
// Builders run their parallel steps on oneTBB and only read the drives; they are called before
// CoreData is published or under its write lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/ntfs_cache/file_info.hpp"
#include "core/ntfs_cache/index_view.hpp"

namespace vandrelle::ntfs_cache {

// The probe of a binary search: one key of one kind plus the probe's drive and slot.
struct ViewKey {
  ViewKind kind;
  std::uint64_t number = 0;  // kModified, kSize
  std::string text;          // kFullPath, kName, kExt
  std::uint8_t drive = 0;
  std::uint32_t slot = 0;
};

// The current key of an entry, or none when it is not live (or, for kFullPath, its path is empty).
std::optional<ViewKey> view_key_of(std::span<const DriveSlots> drives, ViewKind kind, std::uint8_t drive,
                                   std::uint32_t slot);

// Order of an entry relative to a probe: <0 before, 0 equal, >0 after. An entry that is not live
// or whose full path is empty orders after every probe.
int compare_view_entry(std::span<const DriveSlots> drives, ViewEntry entry, const ViewKey& probe);

// Index of the entry equal to the probe when present, else of the first entry greater than it;
// searches positions [from, view.size()).
std::size_t view_search(std::span<const DriveSlots> drives, const IndexView& view, const ViewKey& probe,
                        std::size_t from = 0);

IndexView build_mtime_view(std::span<const DriveSlots> drives);
IndexView build_name_view(std::span<const DriveSlots> drives);
IndexView build_size_view(std::span<const DriveSlots> drives);
IndexView build_ext_view(std::span<const DriveSlots> drives);
// The full-path view, ordered by walking each drive's sorted folder lists (full_path_order.hpp).
IndexView build_full_path_view(std::span<const DriveSlots> drives);

IndexView build_view(std::span<const DriveSlots> drives, ViewKind kind);

}  // namespace vandrelle::ntfs_cache
