// Reading one browser profile's bookmark store into BookmarkItems: the Chromium-family JSON file
// "Bookmarks" and Firefox's SQLite "places.sqlite".
//
// The reader never writes into the browser's profile. Firefox's database is opened directly only
// when no "places.sqlite-wal" lies beside it, read-only and immutable (a read-only open of a WAL
// database would create "-wal" and "-shm" files in the profile); otherwise, or when the direct read
// fails, the database and its log are copied into the cache folder's ".tmp" area (folder 0700,
// files 0600: they hold browsing history) and the copy is read and removed.
//
// Runs on a blocking worker; shares nothing between calls; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/bookmark_records.hpp"

namespace vandrelle::com::bookmarks {

struct ReaderFailure {
  std::string message;
  records::SourceErrorCode code = records::SourceErrorCode::kReadFailed;
};

// Maps an errno value to the source error code: ENOENT not_found, EACCES/EPERM permission_denied,
// anything else read_failed.
records::SourceErrorCode code_for_errno(int err);

// The items of one source in store order, or why they could not be read.
std::expected<std::vector<records::BookmarkItem>, ReaderFailure> read_source_store(
    const records::BookmarkSource& source, const std::filesystem::path& cache_dir);

// Sets title_pinyin and title_initials (lower case) on every item whose title is not pure ASCII,
// and clears them on the others.
void fill_title_pinyin(std::vector<records::BookmarkItem>& items);

// Chromium's times are microseconds since 1601 as text or number; milliseconds since 1970, or none
// for a value below 1, a malformed text or a number that is no 64-bit integer. `raw` is one JSON
// value's text; none when absent.
std::optional<std::int64_t> chromium_time_to_ms(std::optional<std::string_view> raw);

// path + " / " + trimmed name, leaving out whichever side is empty.
std::string join_folder_path(std::string_view path, std::string_view name);

}  // namespace vandrelle::com::bookmarks
