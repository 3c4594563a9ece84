// The work directory of a synchronised folder as the person sees its cost: how much its trash
// and its partial uploads hold, clearing them, and removing the partial uploads that no run will
// finish.
//
// A partial upload is a file in "tmp" (a download or copy being assembled) or in "incoming" (the
// content a peer pushed before its records). A run's own such files are consumed or removed by
// that run; the ones left over (a peer killed mid-run, a file that changed while it was sent, a
// run that failed between the contents and the records) would otherwise stay for good.
//
// Every call works below an open RootDir and follows no link. Callers hold the root's lock, so no
// records push installs from "incoming" meanwhile.
#pragma once

#include <cstdint>
#include <expected>

#include "core/com/sync/paths.hpp"

namespace vandrelle::com::sync {

struct WorkDirUsage {
  std::uint64_t trash_bytes = 0, trash_entries = 0;      // entries: the top-level names in the trash
  std::uint64_t partial_bytes = 0, partial_files = 0;    // "tmp" and "incoming"
  bool operator==(const WorkDirUsage&) const = default;  // (tests)
};

// Bytes are the files' sizes (a folder in the trash counts the files below it). A work directory
// that does not exist yet holds nothing.
WorkDirUsage work_dir_usage(const RootDir& root);

// Removes the files of "tmp" and "incoming" last written before `cutoff_ns` (nanoseconds since
// the Unix epoch); answers how many went. Files written since then belong to a transfer that may
// still be going on and stay.
std::uint64_t remove_partial_uploads(const RootDir& root, std::uint64_t cutoff_ns);

// Empties the trash and removes the partial uploads last written before `cutoff_ns`.
std::expected<void, SyncError> clear_work_dir(const RootDir& root, std::uint64_t cutoff_ns);

}  // namespace vandrelle::com::sync
