// Applying file-system events to the name index: what changed is decided from the event and from
// the disk, the index is brought up to date through the index operations, the inode index and
// the path resolver, and the changes are reported as IndexOp records per drive plus the paths
// that changed, were deleted or were renamed (for content indexing and folder sync).
//
// Also the path-level building blocks the events combine (indexing one path or a created tree,
// deleting the entry at a path with everything below it) and the look-ups other subsystems use.
// Everything here runs under the write side of the core state's lock, one event at a time;
// metadata of created and modified paths is best read by the caller before taking the lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/ntfs_cache/core_data.hpp"
#include "core/ntfs_cache/index_ops.hpp"

namespace vandrelle::ntfs_cache {

// One event as the watcher delivers it. Codes above 5 are clamped to 5 on the way in.
struct WatcherEvent {
  std::string path;                            // empty when the watcher's text was not UTF-8
  std::optional<std::string> associated_path;  // the new path of a rename
  std::int64_t effect_time = 0;
  std::uint8_t effect_type = 5;  // 0 rename, 1 modify, 2 create, 3 destroy, 4 owner, 5 other
  std::uint8_t path_type = 5;    // 0 dir, 1 file, 2 hard link, 3 symlink, 4 watcher status, 5 other
  std::uint8_t drive = 0;        // the drive whose watcher saw it
  bool operator==(const WatcherEvent&) const = default;
};

enum : std::uint8_t { kEffectRename = 0, kEffectModify = 1, kEffectCreate = 2, kEffectDestroy = 3 };
inline constexpr std::uint8_t kPathTypeWatcher = 4;

// The metadata of one path, read without following a symbolic link.
struct PathStat {
  std::uint64_t inode = 0;
  std::uint64_t size = 0;      // 0 for a folder
  std::uint64_t modified = 0;  // ticks; 0 when unreadable
  std::uint8_t is_dir = 0;
  std::uint8_t executable = 0;  // a non-folder, non-link entry with any execute bit
  std::uint64_t links = 1;      // names the file has on its device
  bool operator==(const PathStat&) const = default;
};

// What applying the events of one group produced.
struct WatcherBatchOutput {
  std::vector<std::pair<std::vector<IndexOp>, std::uint8_t>>
      op_batches;  // one per (event, drive); never empty
  std::vector<std::string> changed_paths;
  std::vector<std::string> deleted_paths;
  std::vector<std::pair<std::string, std::string>> renames;  // (old path, new path)
};

// Receives the warning and error lines of watcher status events ("watcher warning: drive=..."),
// without the line end. Default (empty): the process-wide log hook (base/log.hpp), as a warning or
// an error.
using StatusLineSink = std::function<void(std::string_view line)>;

// Applies one event. `path_stat` is the pre-read metadata of the path (modify, create), and
// `associated_stat` that of the associated path (rename); either may be absent, and is then read
// here where needed.
void apply_watcher_event(CoreData& core, std::uint8_t drive, const WatcherEvent& event,
                         const std::optional<PathStat>& path_stat,
                         const std::optional<PathStat>& associated_stat, WatcherBatchOutput& out,
                         const StatusLineSink& status_sink = {});

std::optional<PathStat> stat_path_entry(const std::string& path);
// The same from a walked entry's kept metadata (the entry must have it).
PathStat path_stat_of_walk_entry(const ntfs_cache::dir_walker::WalkEntry& entry);

// Indexes one path (normalised) from its metadata: another file at that path is deleted first;
// a known inode at a new path is one more hard link, unless its recorded paths went stale.
std::vector<IndexOp> upsert_path_entry(CoreData& core, std::uint8_t drive, const std::string& path,
                                       const PathStat& stat);
// upsert_path_entry after reading the metadata when not given; unreadable paths give nothing.
std::vector<IndexOp> index_created_path(CoreData& core, std::uint8_t drive, const std::string& path,
                                        const std::optional<PathStat>& stat);
// The path and, for a folder, everything below it on the same device.
std::vector<IndexOp> index_created_tree(CoreData& core, std::uint8_t drive, const std::string& path);
// Deletes the entry at a path with everything registered below it (deepest first, in one batch).
std::vector<IndexOp> delete_indexed_path(CoreData& core, std::uint8_t drive, const std::string& path);
// Removes one path of an inode's entry: the last path deletes the entry, a surviving hard link
// becomes the entry's path. `deleting`: paths not to promote; `handled`: inodes already deleted.
void delete_path_of_inode(CoreData& core, std::uint8_t drive, std::uint64_t inode, const std::string& path,
                          const std::unordered_set<std::string>& deleting,
                          std::unordered_set<std::uint64_t>& handled, std::vector<IndexOp>& out);

// The slot of the path's parent folder: 0 without a parent component, the parent's slot when it
// resolves, else the drive's root folder (5).
std::uint32_t resolve_parent_slot(const CoreData& core, std::uint8_t drive, std::string_view path);
// The last component, or the whole path when it has none.
std::string entry_name_from_path(std::string_view path);
bool path_within_drive_root(const CoreData& core, std::uint8_t drive, std::string_view path);
// The drive with the longest root containing the path.
std::optional<std::uint8_t> drive_for_path(const CoreData& core, std::string_view path);
// Inside the daemon's own "index" or "visual_index" folder, or at or below a folder sync work
// folder (".vandrelle-sync", in any folder).
bool is_ignored_path(std::string_view path);
// The inode of a slot whose live bit is set; none for a missing drive.
std::optional<std::uint64_t> live_slot_inode(const std::vector<InodeIndex>& inode_indexes, std::uint8_t drive,
                                             std::uint32_t slot);

// Orders subtree records deepest first (more "/" first, then the longer path first), so every
// entry comes before the folder that holds it.
void sort_subtree_deepest_first(std::vector<SubtreeSlot>& records);

}  // namespace vandrelle::ntfs_cache
