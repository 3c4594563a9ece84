// Applying one peer record to a local root: the decision table shared by the records push route
// and the run of a link, the installation of a record's state on disk and conflict copy names.
//
// Every file call goes through RootDir (no path leaves the root, no link is followed). Before a
// file is replaced or moved to the trash, what is on disk is compared with the local entry: an
// edit made since the last scan is never overwritten; the peer's content goes to a conflict copy
// instead (and a deletion is not carried out), so the next scan sends the edit back as a newer
// version.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "core/com/sync/scan.hpp"

namespace vandrelle::com::sync {

// What must be at a destination for it to be replaced: the local entry (none or a tombstone: nothing).
struct Expect {
  std::optional<EntryRecord> local;
};
std::expected<bool, std::string> destination_unchanged(const RootDir& root, std::string_view rel,
                                                       const Expect& expect);

enum class Placed { placed, changed };
// Brings a file record's content to `dest_rel` (a temporary file, then one rename), unless the
// destination no longer matches `expect`.
using FetchFile = std::function<std::expected<Placed, std::string>(
    const EntryRecord& record, const std::string& dest_rel, const Expect& expect)>;

// Copies `source_rel` to `dest_rel` through a temporary file; the copy gets `mtime_ns`.
std::expected<Placed, std::string> copy_into_place(const RootDir& root, std::string_view source_rel,
                                                   const std::string& dest_rel, const Expect& expect,
                                                   std::uint64_t mtime_ns);
// Moves a finished temporary file into place: sets its time, checks `expect`, renames, gives it to
// the real user. A changed destination removes the temporary file and answers `changed`.
std::expected<Placed, std::string> place_temporary(const RootDir& root, const std::string& tmp_rel,
                                                   const std::string& dest_rel, const Expect& expect,
                                                   std::uint64_t mtime_ns);
// The content from the incoming cache (removed once installed), else from a live copy in the root.
std::expected<Placed, std::string> take_incoming_file(SyncDb& db, const RootDir& root,
                                                      const std::string& root_id, const EntryRecord& record,
                                                      const std::string& dest_rel, const Expect& expect);

// The relative path of a free conflict copy beside `rel`:
// "<stem>.sync-conflict-<device>-<counter>-<hash8><ext>", then "-1", "-2", ... after it.
std::string conflict_copy_rel(const RootDir& root, std::string_view rel, const EntryRecord& record);

struct ApplyContext {
  SyncDb& db;
  const RootDir& root;
  const settings_records::SyncRoot& sync_root;
  std::string link_id;
  std::string device_id;
  FetchFile fetch;
};
struct ApplyOutcome {
  bool applied = false;
  bool conflict = false;
};
std::expected<ApplyOutcome, std::string> apply_record(ApplyContext& ctx, EntryRecord record);

}  // namespace vandrelle::com::sync
