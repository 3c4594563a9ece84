// Applies watcher events to the name index one at a time, under the write side of the core
// state's lock and inside an index batch, and keeps what the disk could not confirm yet.
//
// Events are applied after the disk moved on: a created or modified path may be unreadable when
// its event is applied because a later move took it (or a folder above it) elsewhere. Such
// events wait here and are applied again at the place a later move names; entries the index
// files at paths that went stale are checked against the disk again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/ntfs_cache/core_data.hpp"
#include "core/ntfs_cache/watcher_apply.hpp"

namespace vandrelle::ntfs_cache::live {

class WatcherEventApplier {
 public:
  explicit WatcherEventApplier(CoreData& core) : core_(core) {}

  // Applies one event with the metadata read for it before the lock was taken (see
  // apply_watcher_event), then what it settles of the events kept waiting.
  void apply(const WatcherEvent& event, const std::optional<PathStat>& path_meta,
             const std::optional<PathStat>& target_meta, WatcherBatchOutput& out,
             const StatusLineSink& status);
  // Checks the entries queued in the core state's recheck list against the disk.
  void recheck_entries(WatcherBatchOutput& out, const StatusLineSink& status);
  // Drops what waits for one drive (after it was reconciled with the disk, which saw it all).
  void forget_drive(std::uint8_t drive);

 private:
  // A create or modify event whose path could not be read when it was applied.
  struct Deferred {
    std::uint8_t drive;
    std::uint8_t effect;
    std::string path;
    std::optional<std::uint64_t> inode;  // the file the index had at the path, for a modify
  };
  void defer_unreadable(const WatcherEvent& event);
  // Whether the index holds an entry at `path` (on whichever drive holds the path).
  bool indexed(const std::string& path) const;
  void follow_deferred(const WatcherEvent& event, WatcherBatchOutput& out, const StatusLineSink& status);

  CoreData& core_;
  std::vector<Deferred> deferred_;
};

}  // namespace vandrelle::ntfs_cache::live
