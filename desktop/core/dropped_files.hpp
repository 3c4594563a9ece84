// Files dropped on the upload panel: the dropped paths expanded into the files and folders to
// upload (depth first, names in byte order, links to folders never followed), and a file read in
// chunks so that a drop of any size never sits in memory whole.
//
// A read is admitted only for a `full_path` of the calling window's latest listing: the page can
// read what the user dropped, nothing else.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/core/desktop_error.hpp"

namespace vandrelle::desktop {

inline constexpr std::uint64_t kMaxDroppedChunk = 8ull << 20;

struct DroppedFile {
  std::string full_path;
  std::string relative_path;
  bool operator==(const DroppedFile&) const = default;
};
struct DroppedError {
  std::string path;
  std::string error;
  bool operator==(const DroppedError&) const = default;
};
struct DroppedEntries {
  std::vector<DroppedFile> files;
  std::vector<std::string> directories;
  std::vector<DroppedError> errors;
};

DroppedEntries collect_dropped_entries(const std::vector<std::string>& paths);

// Remembers the listing's files for `window_label` (replacing its earlier one).
void remember_dropped_listing(const std::string& window_label, const DroppedEntries& entries);
bool dropped_path_admitted(const std::string& window_label, const std::string& full_path);

// Up to `length` (at most kMaxDroppedChunk) bytes from `offset`; fewer at the end of the file.
std::expected<std::string, DesktopError> read_dropped_chunk(const std::string& path, std::uint64_t offset,
                                                            std::uint64_t length);

}  // namespace vandrelle::desktop
