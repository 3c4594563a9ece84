// Full-path ordering without building paths.
//
// Sorting millions of built path strings is slow, so each folder's children are sorted once by a
// key that makes a depth-first walk come out in full-path byte order: a child's own item is keyed
// by its name, and a folder with children appears a second time, as a subtree mark keyed by its
// name followed by the separator, at the place where its subtree is walked. For the children
// "a" (a folder), "a.txt" and "b" the keys sort a, a.txt, a/, b, exactly as the paths .../a,
// .../a.txt, .../a/..., .../b do ("." is below "/").
//
// Folders whose names defeat the key (empty names, names beginning with the separator, a mark
// whose name ends with it, two folders of one name) send their top-level root through built and
// sorted paths instead, so the order stays exact. Drives whose roots nest (a root /a and a root
// /a.b) are merged by path within one run.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/ntfs_cache/file_info.hpp"
#include "core/ntfs_cache/index_view.hpp"

namespace vandrelle::ntfs_cache {

inline constexpr std::uint32_t kSubtreeMark = 0x80000000u;

struct FullPathPlan {
  std::vector<std::uint32_t> offsets;  // n + 1; children of p are items[offsets[p]..offsets[p+1])
  std::vector<std::uint32_t> items;    // slot, or slot | kSubtreeMark for its subtree
  bool usable = false;                 // false when the top-level roots disagree on the separator
  char separator = '/';
  std::vector<std::uint32_t> fallback_roots;  // sorted; roots ordered by built paths
  std::uint64_t live_count = 0;               // live slots above 0
};

// The plan of one drive, or none when it has 2^31 slots or more.
std::optional<FullPathPlan> plan_full_path_order(const DriveSlots& slots);

// Sibling order of a folder list, as if every marked item's name ended with `sep`:
// <0 when a goes first.
int compare_plan_siblings(char sep, std::string_view a_name, std::uint32_t a_item, std::string_view b_name,
                          std::uint32_t b_item);

struct FullPathRoot {
  std::string path;  // the root's full path
  std::uint32_t slot = 0;
  bool separator_needed = false;  // the path does not end with the separator
  bool fallback = false;          // order by built paths
  bool no_plan = false;           // the drive has no plan: stands for all its live slots above 0
  std::uint8_t drive = 0;
};

// One run's (drive, slot) list in full-path order. `run` is sorted by path and every path in it
// begins with the first one.
std::vector<ViewEntry> order_full_path_run(std::span<const DriveSlots> drives,
                                           std::span<const std::optional<FullPathPlan>> plans,
                                           std::span<const FullPathRoot> run);

}  // namespace vandrelle::ntfs_cache
