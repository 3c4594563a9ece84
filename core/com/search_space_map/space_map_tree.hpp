// The disk-space map tree: turns the matches of a query, (drive, slot) pairs, into the nested
// reply of the space map: per drive, which entries count (matched files, and everything below a
// matched folder) and how many bytes of counted files each folder holds; then the entries level
// by level, largest first, within a node budget.
//
// Every function only reads the index. Callers hold the read side of the index lock for the whole
// call so the slots cannot change under the build. Byte sums saturate at UINT64_MAX.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/ntfs_cache/core_data.hpp"
#include "core/records/space_map_records.hpp"

namespace vandrelle::com::search_space_map {

// Most nodes below the map's top; a remaining entry counts as one node.
inline constexpr std::uint64_t kNodeBudget = 501;
// Budget of each drive's subtree when the map covers every drive.
inline constexpr std::uint64_t kDriveNodeBudget = 500;
// Most entries on a level that has no folder or after which no level follows.
inline constexpr std::uint64_t kWideLevelLimit = 500;
// Most entries on a level that has a folder and after which another level follows.
inline constexpr std::uint64_t kNarrowLevelLimit = 32;

inline constexpr std::uint32_t kNoSlot = 0xFFFFFFFFu;

struct Match {
  std::uint8_t drive = 0;
  std::uint32_t slot = 0;
};

// The folder tree of one drive restricted to what the matches make count. Per-slot vectors have
// one element per slot record of the drive.
struct MatchForest {
  std::vector<std::uint32_t> forest_parent;  // kNoSlot: outside the forest or a root
  std::vector<std::uint32_t> first_child;    // children in descending slot order
  std::vector<std::uint32_t> next_sibling;
  std::vector<std::uint8_t> counted;  // the slot counts, or something below it does
  std::vector<std::uint64_t> bytes;   // bytes of the counted files in the subtree
  std::vector<std::uint32_t> roots;   // ascending
  std::uint64_t total_bytes = 0;
  std::uint64_t skipped = 0;  // matches that could not be placed
};

// Builds the forest of a drive. A matched slot past the end, free, or whose parent chain does not
// reach a root is counted in `skipped`.
MatchForest build_match_forest(const ntfs_cache::DriveSlots& slots, std::span<const std::uint32_t> matched);

struct SpaceMapExpansion;

// A node before conversion; `slot` is absent for a drive node.
struct SpaceMapTreeNode {
  std::unique_ptr<SpaceMapExpansion> expansion;  // null while unexpanded
  std::optional<std::uint32_t> slot;
  std::uint64_t bytes = 0;
  std::uint8_t drive = 0;
};

// The shown part of one level below a node.
struct SpaceMapExpansion {
  std::optional<records::SpaceMapRemaining> remaining;
  std::vector<SpaceMapTreeNode> children;  // largest first
  std::uint64_t total_bytes = 0;           // the level's bytes from the applied offset on
  std::uint64_t zero_byte_count = 0;       // counted entries of 0 bytes; 0 unless the offset is 0
  std::uint64_t applied_offset = 0;        // the offset capped at the number of entries
};

struct Candidate {
  std::uint32_t slot = 0;
  std::uint64_t bytes = 0;
};

// Pages candidates largest first (bytes descending, slot ascending). `budget` is at least 1; when
// not all entries after the offset fit, one node of the budget is kept for the remaining entry.
SpaceMapExpansion page_space_map_children(std::vector<Candidate> candidates, std::uint64_t zero_count,
                                          std::uint64_t offset, std::uint64_t limit, std::uint64_t budget,
                                          std::uint8_t drive);

// The node count below an expansion, its remaining entry counted as one.
std::uint64_t count_space_map_nodes(const SpaceMapExpansion& expansion);

// The expansion below `folder` (none: the drive's top) with `depth` levels expanded largest first
// until the count below the top reaches `budget`.
SpaceMapExpansion expand_space_map_level(const MatchForest& forest, const ntfs_cache::DriveSlots& slots,
                                         std::uint8_t drive, std::optional<std::uint32_t> folder,
                                         std::uint64_t offset, std::uint8_t depth, std::uint64_t budget);

// The parent object that maps below (drive, slot), or below the whole drive without a slot.
records::SpaceMapParent space_map_parent_of(const ntfs_cache::CoreData& core, std::uint8_t drive,
                                            std::optional<std::uint32_t> slot);

struct SpaceMapBreadcrumb {
  std::string name;
  records::SpaceMapParent parent;
};

struct SpaceMap {
  std::vector<records::SpaceMapNode> children;
  std::optional<records::SpaceMapRemaining> remaining;
  std::vector<SpaceMapBreadcrumb> breadcrumbs;
  std::optional<records::SpaceMapParent> parent;
  std::uint64_t total = 0;  // matches given, on every drive
  std::uint64_t total_bytes = 0;
  std::uint64_t zero_byte_count = 0;
  std::uint64_t skipped = 0;
};

struct SpaceMapOptions {
  std::optional<records::SpaceMapParent> parent;
  std::uint64_t offset = 0;
  std::uint8_t depth = 1;   // 1 to 5, checked by the caller
  bool files_only = false;  // matched folders are skipped (content-search matches)
};

// Builds the whole map. Errors are HTTP statuses: 404 when the parent's drive does not exist or
// its folder is not a live, counted folder; 409 when the parent no longer names the same entry.
std::expected<SpaceMap, std::uint16_t> build_space_map(const ntfs_cache::CoreData& core,
                                                       std::span<const Match> matches,
                                                       const SpaceMapOptions& options);

// The reply body: total, parent, breadcrumbs, total_bytes, zero_byte_count, skipped_matches,
// children, remaining.
std::string write_space_map_reply(const SpaceMap& map);

}  // namespace vandrelle::com::search_space_map
