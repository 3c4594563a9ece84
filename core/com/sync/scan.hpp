// The local side of folder sync: hashing files, cutting them into chunks, the rescan of a root that
// turns what is on disk into versioned entries, the version order, storing received or merged
// entries and the detection of divergent renames.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/com/sync/paths.hpp"
#include "core/com/sync/state_db.hpp"

namespace vandrelle::com::sync {

using records::ChunkInfo;

enum class VersionOrder { equal, a_newer, b_newer, concurrent };
VersionOrder compare_entry_versions(const VersionMap& a, const VersionMap& b);
VersionMap merge_entry_versions(const VersionMap& a, const VersionMap& b);
bool same_entry_content(const EntryRecord& a, const EntryRecord& b);

struct FileDigest {
  std::uint64_t size = 0;
  std::string content_hash;
  std::string manifest_hash;
  std::vector<ChunkInfo> chunks;
};
// Whole-content hash and the chunk list of an open regular file, in one pass ("not a regular file"
// for anything else).
std::expected<FileDigest, SyncError> digest_fd(int fd, std::uint64_t chunk_size);
std::string manifest_hash_of(const std::vector<ChunkInfo>& chunks);
std::expected<std::string, SyncError> file_content_hash(const RootDir& root, std::string_view rel);
std::expected<std::vector<ChunkInfo>, SyncError> file_chunk_list(const RootDir& root, std::string_view rel,
                                                                 std::uint64_t chunk_size);
// Exactly `length` bytes at `offset`, else "failed to fill whole buffer".
std::expected<std::string, SyncError> read_range_fd(int fd, std::uint64_t offset, std::uint32_t length);

std::uint64_t mtime_ns_of(const struct stat& st);

// True when an entry's time cannot vouch for its content: the file was changed less than a second
// before the entry was last read (or after it), so a second write within the same tick of the
// file system's clock could have left size and time as they were. Such a file is read again.
bool entry_time_is_racy(const EntryRecord& entry);

// This device's side of one root, as the scan and the applying of peer records write its entries.
struct LocalRoot {
  std::string root_id;
  std::string device_id;
  std::uint64_t chunk_size = 0;
};

// One path's entry brought in line with what is on disk, as a scan would: a file or folder that
// differs from its entry (or has none) gets a new version of this device, an entry whose path is
// empty now gets a tombstone. The new counter of this device is also above its counter in `above`
// (the peer's record being applied), so the new state never reads as older than one this device
// made before. `occupied`: a link or special file stands at the path, which sync leaves alone.
struct RefreshedEntry {
  std::optional<EntryRecord> entry;
  bool occupied = false;
};
std::expected<RefreshedEntry, SyncError> refresh_entry(SyncDb& db, const RootDir& root,
                                                       const LocalRoot& local, std::string_view rel,
                                                       const VersionMap& above = {});

// Rescans the root into the entries table; answers the number of new versions and tombstones.
// Refuses ("Sync root is empty or not mounted: <path>") to turn live entries into tombstones when
// the root lists nothing at all or has lost its work directory: a drive that is not mounted looks
// like a root whose every file was deleted, and the peer would then delete them too.
std::expected<std::uint64_t, SyncError> scan_sync_root(const settings_records::SyncConfig& config,
                                                       const settings_records::SyncRoot& root);

// Stores the record under the root's next generation and now as `updated_at`.
std::expected<EntryRecord, SyncError> store_received_entry(SyncDb& db, const std::string& root_id,
                                                           EntryRecord record);
// The local record with the merged version; with `bump_device` this device's counter is raised too
// (the local state must win at the peer).
std::expected<void, SyncError> store_merged_entry(SyncDb& db, const std::string& root_id,
                                                  const EntryRecord& local, const EntryRecord& remote,
                                                  const std::string* bump_device = nullptr);

std::expected<std::uint64_t, SyncError> detect_sync_rename(SyncDb& db, const std::string& link_id,
                                                           const settings_records::SyncRoot& root,
                                                           const std::string& device_id);

}  // namespace vandrelle::com::sync
