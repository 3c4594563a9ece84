// Mounted peer drives in the name index: appended after the drives present, as drives of their
// own marked with the peer's server name and not local, replaced as a whole by a later mount of
// the same server and removed by unmount. Every function here expects the caller to hold the
// index's write lock, except drop_remote_drives, which takes it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "core/ntfs_cache/core_data.hpp"
#include "core/records/handler_replies.hpp"
#include "core/settings_records/remote_mounts.hpp"

namespace vandrelle::com::remote_disk {

inline constexpr std::size_t kMaxDrives = 256;

// What one successful peer mount hands back.
struct RemoteMountResult {
  settings_records::ServerEntry entry;
  std::vector<ntfs_cache::DriveSlots> drives;  // the peer's drives in its order, names interned here
  std::string instance_id;
  std::string mount_session_id;
};

// Empties the name-search result caches and the content-search cache (the latter through
// `clear_content_cache`, which may be empty) and advances the remote drive generation.
void invalidate_search_caches(const std::function<void()>& clear_content_cache);

// Removes every mounted drive whose server name is in `names`; local drives stay whatever their
// name. Later drives move down. Answers whether any drive went.
bool remove_remote_drives(ntfs_cache::CoreData& core, const std::vector<std::string>& names);

// Appends `drives` as drives of `server_name`, not local.
void append_remote_drives(ntfs_cache::CoreData& core, std::vector<ntfs_cache::DriveSlots>&& drives,
                          const std::string& server_name);

// Rebuilds the five sorted views once.
void rebuild_index_views(ntfs_cache::CoreData& core);

// The drive-limit message, or empty when `server_name`'s offered drives fit beside the others (its
// own current drives do not count: they are replaced).
std::string drive_limit_error(const ntfs_cache::CoreData& core, const std::string& server_name,
                              std::size_t offered);

struct ApplyOutcome {
  std::vector<RemoteMountResult> applied;  // in order; their drives moved into the index
  std::vector<records::MountStatus> refused;
  std::vector<std::pair<std::string, std::string>> refusals;  // (name, message)
};

// Applies results in order under the caller's write lock: refuses those over the drive limit,
// empties the caches once before the first change, replaces each server's drives and rebuilds the
// views once when anything changed.
ApplyOutcome apply_mount_results(ntfs_cache::CoreData& core, std::vector<RemoteMountResult> results,
                                 const std::function<void()>& clear_content_cache);

// Takes `shared`'s write lock and removes the servers' drives (nothing for an empty list).
void drop_remote_drives(ntfs_cache::SharedCore& shared, const std::vector<std::string>& names,
                        const std::function<void()>& clear_content_cache);

}  // namespace vandrelle::com::remote_disk
