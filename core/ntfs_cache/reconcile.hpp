// Reconciling one drive with the disk after its events may have been lost (the watcher's queue
// overflowed, or the watcher ended and was opened again): the drive is walked afresh, entries
// whose paths no longer hold the same file are deleted (deepest first, while their parent chains
// are intact), and every walked path is indexed or updated. On an index that already matches the
// disk it changes nothing and reports nothing.
//
// The walk runs without any lock (read_drive_snapshot); the comparison runs under the write side
// of the core state's lock (reconcile_drive).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/ntfs_cache/watcher_apply.hpp"

namespace vandrelle::ntfs_cache {

struct DriveSnapshot {
  std::string root;  // normalised
  // Every entry on the root's device, the root first, each folder before what it holds.
  std::vector<std::pair<std::string, PathStat>> entries;
};

// None when the root cannot be read.
std::optional<DriveSnapshot> read_drive_snapshot(const std::string& root);

// The records of every change made, in order.
std::vector<IndexOp> reconcile_drive(CoreData& core, std::uint8_t drive, const DriveSnapshot& snapshot);

}  // namespace vandrelle::ntfs_cache
