// Full paths, folder sizes and extension keys of index entries.
//
// Full paths are never stored: they are the names on an entry's parent chain, slot 0's name
// (the root's parent path) first. Names are joined by "/", or by "\" when the first non-empty
// name is longer than one byte and ends with ":" (a drive designator); a separator is never
// doubled at a seam (a name's leading separators are dropped there, and none is added after a
// text that already ends with one). So below the root "/" the entry "etc" is "/etc".
//
// All functions only read their inputs and are safe on many threads at once (under the read side
// of the core state's lock once the drives are published).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ntfs_cache/file_info.hpp"

namespace vandrelle::ntfs_cache {

// Writes the full path of (drive, slot) into `out` (cleared first). `parts` is caller-owned
// scratch reused across calls. A drive or slot out of range, or a free slot on the chain, leaves
// `out` empty; no error is reported.
void build_full_path(std::span<const DriveSlots> drives, std::size_t drive, std::uint32_t slot,
                     std::vector<std::string_view>& parts, std::string& out);

// The byte length build_full_path would produce, without building it (0 exactly when it would
// leave the text empty).
std::uint64_t full_path_len(std::span<const DriveSlots> drives, std::size_t drive, std::uint32_t slot);

// The full path as an owned text, or none when it comes out empty.
std::optional<std::string> entry_full_path(std::span<const DriveSlots> drives, std::size_t drive,
                                           std::uint32_t slot);

// The separator build_full_path uses for a chain whose first non-empty name is `first`.
char separator_for(std::string_view first);
// The separator of the full path of (drive, slot) and of every path below it ("/" when the chain
// has no non-empty name or does not resolve).
char path_separator(std::span<const DriveSlots> drives, std::size_t drive, std::uint32_t slot);
// The path of an entry named `name` below a folder whose path is `parent` (not empty), joined as
// build_full_path joins it: the name's leading separators dropped, no separator doubled.
std::string join_child_path(std::string_view parent, std::string_view name, char sep);

// Sets every live folder's size to the total size of the live files below it. Slot 0 keeps 0;
// slot 5 ends up with the drive's total. Free or out-of-range parents and parent cycles are
// tolerated (such entries add nothing upward). Linear time. Run once after a walk.
void aggregate_directory_sizes(DriveSlots& slots);

// The extension key of a name: "\x00" for a folder, "\x01" for a name without ".", else the
// bytes after the last "." with A-Z made small ("" for a trailing "."; ".bashrc" gives
// "bashrc"). Keys are interned in one process-wide set, so the view is stable for the process.
std::string_view name_extension(std::string_view name, bool is_dir);

// The roots to index from the configured list: entries whose metadata can be read (following
// links), in order; unreadable ones are dropped silently.
std::vector<std::string> collect_local_roots(std::span<const std::string> drive_list);
// Cuts the list to 256 roots. When it cut, returns the log line for the caller to write:
// "Only the first 256 of N local roots can be indexed".
std::optional<std::string> cap_local_roots(std::vector<std::string>& roots);

}  // namespace vandrelle::ntfs_cache
