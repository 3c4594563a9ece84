// Applying one peer record to a local root: the decision table shared by the records push route
// and the run of a link, the installation of a record's state on disk and conflict copies.
//
// Every file call goes through RootDir (no path leaves the root, no link is followed). Before a
// record is decided, the path's entry is brought in line with the disk (refresh_entry): an edit
// made since the last scan is a version of its own, so it is never overwritten unseen; it meets the
// peer's record as a concurrent change. Two concurrent changes of one path are settled the same way
// on both sides, whichever side meets them first: the later edit takes the path (a folder takes it
// from a file), the other goes to a conflict copy named after its own origin, so both sides end
// with the same two files.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "core/com/sync/scan.hpp"

namespace vandrelle::com::sync {

// What must be at a destination for it to be replaced: the local entry (none or a tombstone: nothing).
struct Expect {
  std::optional<EntryRecord> local;
};
std::expected<bool, SyncError> destination_unchanged(const RootDir& root, std::string_view rel,
                                                     const Expect& expect);

enum class Placed { placed, changed };

// A record's content made ready below the root: a temporary file that holds exactly the record's
// bytes. `consumed` names a file (an incoming cache file) to remove once the content is in place.
struct Staged {
  std::string tmp_rel;
  std::string consumed;
};
// None: the content is not to be had any more, because the peer's file changed since its record;
// the record is then left alone, a newer one follows it.
using StageFile = std::function<std::expected<std::optional<Staged>, SyncError>(const EntryRecord& record)>;

// Copies `source_rel` to a new temporary file (its name made from `name_rel`); the copy keeps the
// source's permission bits.
std::expected<std::string, SyncError> copy_to_temporary(const RootDir& root, std::string_view source_rel,
                                                        std::string_view name_rel);
// Copies `source_rel` to `dest_rel` through a temporary file; the copy gets `mtime_ns`.
std::expected<Placed, SyncError> copy_into_place(const RootDir& root, std::string_view source_rel,
                                                 const std::string& dest_rel, const Expect& expect,
                                                 std::uint64_t mtime_ns);
// Moves a finished temporary file into place: sets its time, checks `expect`, renames, gives it to
// the real user. A changed destination removes the temporary file and answers `changed`.
std::expected<Placed, SyncError> place_temporary(const RootDir& root, const std::string& tmp_rel,
                                                 const std::string& dest_rel, const Expect& expect,
                                                 std::uint64_t mtime_ns);
// The content from the incoming cache (its hash checked, unless `verified` holds it: the cache
// files of a page are checked ahead, several at once; the cache file is removed once the content
// is in place), else from a live copy in the root.
std::expected<std::optional<Staged>, SyncError> stage_incoming_file(
    SyncDb& db, const RootDir& root, const std::string& root_id, const EntryRecord& record,
    const std::set<std::string>* verified = nullptr);
// The content hashes among `hashes` whose incoming cache file holds that content, checked on up to
// `width` threads.
std::set<std::string> verify_incoming_files(const RootDir& root, const std::set<std::string>& hashes,
                                            std::size_t width);

// The relative path of a free conflict copy beside `rel`:
// "<stem>.sync-conflict-<device>-<counter>-<hash8><ext>", then "-1", "-2", ... after it.
std::string conflict_copy_rel(const RootDir& root, std::string_view rel, const EntryRecord& record);
// The path whose conflict copy `rel` is, read from the copy's name and its content hash (the
// copy holds the version it is named after); none for any other name.
std::optional<std::string> conflict_copy_origin(std::string_view rel, std::string_view content_hash);

struct ApplyContext {
  SyncDb& db;
  const RootDir& root;
  const settings_records::SyncRoot& sync_root;
  std::string link_id;
  std::string device_id;
  std::uint64_t chunk_size = 0;
  StageFile stage;
};
struct ApplyOutcome {
  bool applied = false;
  bool conflict = false;
};
std::expected<ApplyOutcome, SyncError> apply_record(ApplyContext& ctx, EntryRecord record);

}  // namespace vandrelle::com::sync
