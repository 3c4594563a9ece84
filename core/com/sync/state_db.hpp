// The folder-sync state database "config/sync.sqlite" (under the sync work root): every path of
// every local root with its version (entries), the per-root generation and per-device counters
// (meta), how far each link has exchanged records (peer_state) and the recorded conflicts.
//
// Each task opens its own connection (SyncDb) and uses it from one thread; statements are not
// grouped, each commits by itself, and a locked database is waited for up to 5 seconds. Values
// from peers are always bound parameters.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/com/sync/sync_error.hpp"
#include "core/records/sync_wire.hpp"
#include "core/settings_records/sync_config.hpp"

struct sqlite3;

namespace vandrelle::com::sync {

using records::EntryKind;
using records::EntryRecord;
using VersionMap = std::map<std::string, std::uint64_t>;

// The folder that holds "config" (the daemon's working folder; tests set their own).
void set_sync_work_root(std::filesystem::path root);
std::filesystem::path sync_work_root();
// load_sync_config of the work root.
settings_records::SyncConfig load_config();

struct PeerState {
  std::uint64_t local_acked_generation = 0;
  std::uint64_t remote_seen_generation = 0;
  bool operator==(const PeerState&) const = default;
};

struct SyncConflictRow {
  std::int64_t id = 0;
  std::string link_id, root_id, rel_path, conflict_path, remote_device, reason;
  std::uint64_t created_at = 0;
  bool resolved = false;
};

std::string version_json(const VersionMap& version);
VersionMap parse_version_json(std::string_view text);  // unreadable text gives {}

// What a scan compares the disk with, per path. The hashes are held in place (a content's hash is
// 64 hex digits); one of another length is not held and reads as `odd`, which no disk matches.
struct EntryMark {
  EntryKind kind = EntryKind::kFile;
  bool deleted = false;
  bool odd = false;
  bool seen = false;  // the scan found the path on disk
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;
  std::uint64_t updated_at = 0;
  std::array<char, 64> content{};
  std::array<char, 64> manifest{};
  std::uint8_t content_size = 0;
  std::uint8_t manifest_size = 0;
  std::string_view content_hash() const { return {content.data(), content_size}; }
  std::string_view manifest_hash() const { return {manifest.data(), manifest_size}; }
};

class SyncDb {
 public:
  static std::expected<SyncDb, SyncError> open();
  // A database file of the caller's choosing (tests).
  static std::expected<SyncDb, SyncError> open_at(const std::filesystem::path& file);
  SyncDb(SyncDb&&) noexcept;
  SyncDb& operator=(SyncDb&&) noexcept;
  ~SyncDb();

  std::expected<PeerState, SyncError> load_peer_state(const std::string& link_id);
  // Raises the stored values to the given ones in one statement; never lowers them.
  std::expected<void, SyncError> save_peer_state(const std::string& link_id,
                                                 std::optional<std::uint64_t> local_acked,
                                                 std::optional<std::uint64_t> remote_seen);
  std::expected<std::uint64_t, SyncError> read_root_generation(const std::string& root_id);
  std::expected<std::uint64_t, SyncError> next_counter(const std::string& key);
  std::expected<std::uint64_t, SyncError> next_root_generation(const std::string& root_id) {
    return next_counter("root-generation:" + root_id);
  }
  std::expected<std::uint64_t, SyncError> next_device_counter(const std::string& device_id) {
    return next_counter("device-counter:" + device_id);
  }
  std::expected<std::vector<EntryRecord>, SyncError> entries_after_generation(const std::string& root_id,
                                                                              std::uint64_t generation,
                                                                              std::uint64_t limit);
  std::expected<std::vector<EntryRecord>, SyncError> root_entries(const std::string& root_id);
  // The scan's view of every entry of the root, one call of `each` per row (path, mark), without
  // the rows' versions and names of devices: a tenth of the memory of the whole rows.
  std::expected<void, SyncError> each_entry_mark(const std::string& root_id,
                                                 const std::function<void(std::string, EntryMark)>& each);
  std::expected<std::optional<EntryRecord>, SyncError> load_entry(const std::string& root_id,
                                                                  std::string_view rel);
  std::expected<void, SyncError> upsert_entry(const EntryRecord& entry);
  std::expected<void, SyncError> set_entry_mtime(const std::string& root_id, std::string_view rel,
                                                 std::uint64_t mtime_ns);
  // The file was read again and holds what its entry says: its time and when it was last read.
  std::expected<void, SyncError> touch_entry(const std::string& root_id, std::string_view rel,
                                             std::uint64_t mtime_ns, std::uint64_t updated_at);
  // Live file rows of equal size and hashes at another path, highest generation first.
  std::expected<std::vector<EntryRecord>, SyncError> live_copies(const std::string& root_id,
                                                                 std::uint64_t size,
                                                                 const std::string& content_hash,
                                                                 const std::string& manifest_hash);
  std::expected<bool, SyncError> has_live_entries(const std::string& root_id);
  // True when a tombstone of a file of this size and these hashes is on record (the file was
  // moved or deleted here; its content is likely on the peers already).
  std::expected<bool, SyncError> has_file_tombstone(const std::string& root_id, std::uint64_t size,
                                                    const std::string& content_hash,
                                                    const std::string& manifest_hash);
  // The root's tombstones of files with a content hash.
  std::expected<std::vector<EntryRecord>, SyncError> file_tombstones(const std::string& root_id);
  // True when an open conflict of any link names this path and this copy.
  std::expected<bool, SyncError> has_open_conflict(const std::string& root_id, const std::string& rel_path,
                                                   const std::string& conflict_path);
  // True when a row was inserted, false when an identical open one exists.
  std::expected<bool, SyncError> record_conflict(const std::string& link_id, const std::string& root_id,
                                                 const std::string& rel_path,
                                                 const std::string& conflict_path,
                                                 const std::string& remote_device, const std::string& reason);
  std::expected<std::vector<SyncConflictRow>, SyncError> list_conflicts(std::optional<std::string> link_id,
                                                                        bool include_resolved);
  std::expected<void, SyncError> delete_conflict(std::int64_t id);
  std::expected<void, SyncError> prune_tombstones(const settings_records::SyncConfig& config);
  std::expected<void, SyncError> prune_dead_state(const settings_records::SyncConfig& config);
  std::expected<void, SyncError> exec(const char* sql);

  sqlite3* handle() const { return db_; }

  // The connection's prepared statements, kept for its life: the same few statements run
  // thousands of times a run, and preparing one costs more than running it.
  struct Statements;

 private:
  explicit SyncDb(sqlite3* db);
  sqlite3* db_ = nullptr;
  std::unique_ptr<Statements> statements_;
};

// Statements on one connection grouped into transactions of up to 500 (a statement that commits
// by itself costs more than the statement): begin() before a write, wrote() after it, flush() to
// commit; it commits when it goes. A BEGIN that fails leaves the statements committing one by one.
// Flush before anything that opens a connection of its own and writes (a rescan), which would
// otherwise wait on this one.
class WriteBatch {
 public:
  explicit WriteBatch(SyncDb& db) : db_(db) {}
  WriteBatch(const WriteBatch&) = delete;
  WriteBatch& operator=(const WriteBatch&) = delete;
  ~WriteBatch() { flush(); }
  void begin() {
    if (!open_) open_ = static_cast<bool>(db_.exec("BEGIN"));
  }
  void wrote() {
    if (++writes_ >= 500) flush();
  }
  void flush() {
    if (open_) (void)db_.exec("COMMIT");
    open_ = false;
    writes_ = 0;
  }

 private:
  SyncDb& db_;
  bool open_ = false;
  int writes_ = 0;
};

std::uint64_t chunk_bytes(std::uint32_t chunk_size_mb);

}  // namespace vandrelle::com::sync
