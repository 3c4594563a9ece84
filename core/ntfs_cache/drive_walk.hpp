// The start-up walk of one drive: every file and folder below a configured root becomes a
// FileInfo with an interned name, numbered in walk order from slot 6, together with the drive's
// inode index and path resolver. Nothing is read from a saved index; every start walks again.
//
// Consequences the rest of the index relies on: slots follow the walker's depth-first order, so
// an unchanged tree gets the same numbers from a serial and a parallel walk, and a folder's slot
// is below its children's; hidden entries are indexed; symbolic links are indexed as non-folders
// and never followed; entries on other file systems (other device numbers) are left out, mount
// points included; names are stored as text (invalid UTF-8 replaced) without normalisation,
// while the paths used as keys are normalised.
//
// Thread safety: a walk runs on the calling thread and reads folders on the scan pool; walks of
// several drives may run at once (they share the pool and the name arena).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/ntfs_cache/dir_walker/dir_walker.hpp"
#include "core/ntfs_cache/file_info.hpp"
#include "core/ntfs_cache/inode_index.hpp"
#include "core/ntfs_cache/unix_paths.hpp"

namespace vandrelle::ntfs_cache {

struct DriveScanResult {
  DriveSlots slots;  // trimmed to next_id records, with change_headroom reserved beyond
  InodeIndex inode_index;
  std::deque<std::uint32_t> free_slots;  // always empty after a walk
  UnixPaths unix_paths;
  std::uint64_t walk_errors = 0;      // error items the walker yielded (saturating)
  std::uint64_t busy_errors = 0;      // those that were busy errors
  std::uint64_t skipped_entries = 0;  // entries without metadata, left out
  std::uint32_t next_id = kFirstEntrySlot;
};

// Room a drive's tables keep for the changes that follow its walk: a walk left full would rebuild
// them at the first file created afterwards, under the write lock every search waits on. The walk
// sizes its path resolver's child set with this room already, so the index taking the result
// (CoreData::add_drive) need not rebuild a million-element set once more.
inline std::size_t change_headroom(std::size_t records) { return records / 8 + 1024; }

// The root itself could not be examined.
struct ScanError {
  int err = 0;
  std::string message;  // e.g. "No such file or directory (os error 2)"
};

// Receives the walk's diagnostic lines ("scan error: ...", the retry line), without line end.
// The default hands each line to the process-wide log hook (base/log.hpp) as a warning.
using DiagnosticSink = std::function<void(std::string_view line)>;
DiagnosticSink log_hook_sink();

// Walks `root` with the given walker parallelism.
std::expected<DriveScanResult, ScanError> walk_drive(const std::string& root,
                                                     ntfs_cache::dir_walker::Parallelism parallelism,
                                                     const DiagnosticSink& sink = log_hook_sink());

// Walks `root` on the shared scan pool; walks again serially when the result looks incomplete
// (busy errors, or nothing indexed although the root lists a record), printing
// "scan produced incomplete result, retrying serial: drive=... busy_errors=... walk_errors=...
// next_id=..." first.
std::expected<DriveScanResult, ScanError> scan_drive(const std::string& root,
                                                     const DiagnosticSink& sink = log_hook_sink());

// The process-wide scan pool: max(available processors, 2) threads (4 when unknown), named by
// scan_thread_name. Walks running at once share one; it is built when no walk holds one and ends
// with its last holder.
std::shared_ptr<ntfs_cache::dir_walker::WalkPool> build_scan_pool();
std::string scan_thread_name(std::size_t index);

// The work folder that folder sync keeps in every synchronised folder (its trash, unfinished
// transfers): the program's own bookkeeping, which no search shows.
inline constexpr std::string_view kSyncWorkFolderName = ".vandrelle-sync";

// The folder callback of every walk that fills the index: keeps the walk on one file system
// (drops every entry whose kept stat names a device other than `device`; entries without stat and
// errors stay) and out of folder sync's work folders.
ntfs_cache::dir_walker::FolderCallback same_device_filter(std::uint64_t device);

// Converts raw name bytes to UTF-8 text, replacing each invalid sequence by U+FFFD.
std::string to_text_lossy(std::string_view bytes);

}  // namespace vandrelle::ntfs_cache
