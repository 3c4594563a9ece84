// The per-source cache of bookmark items: one file "{id}.json" per source in the folder
// "bookmarks" of the daemon's working folder. A cache file records the fingerprint (path, mtime,
// size, existence) of the source's store files when it was built; while the store shows the same
// fingerprint its items come from the file and the store is not opened.
//
// Files are replaced by renaming a complete, fsynced temporary file ("{id}.json.tmp.{pid}{random}")
// onto them, so readers see the old or the new file whole and concurrent rebuilds never share a
// temporary file. The folder is 0700 and the files 0600 (they hold browsing history), handed to the
// real user when the daemon runs as root. No lock; every function does blocking file work.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/com/bookmarks/bookmark_error.hpp"
#include "core/com/bookmarks/store_reader.hpp"
#include "core/records/bookmark_records.hpp"

namespace vandrelle::com::bookmarks {

inline constexpr std::uint32_t kCacheSchema = 3;

struct CacheFile {
  std::uint32_t schema = kCacheSchema;
  records::BookmarkSource source;
  std::vector<std::string> origin_paths;
  std::vector<records::FingerprintEntry> fingerprint;
  std::int64_t built_at_ms = 0;
  std::vector<records::BookmarkItem> items;

  bool operator==(const CacheFile&) const = default;
};

// The folder "bookmarks" under the current working folder ("bookmarks" alone when that is unknown).
std::filesystem::path bookmark_cache_dir();
// Creates the folder when it is not one already (mode 0700, real user's). Only a failed creation
// is reported; mode and owner are best effort. Runs the mode fix on every call that creates.
std::expected<void, BookmarkError> ensure_cache_dir(const std::filesystem::path& dir);

// The store files of a source, main file first: firefox "places.sqlite" and "places.sqlite-wal",
// safari "Bookmarks.plist", every other "Bookmarks".
std::vector<std::filesystem::path> list_source_files(const records::BookmarkSource& source);
// One entry per file, in that order. Fails only when the main file cannot be examined: message is
// "{file name}: {system error}", code by the error's kind.
std::expected<std::vector<records::FingerprintEntry>, ReaderFailure> fingerprint_source_files(
    const records::BookmarkSource& source);

// The source's cache file, or none when it is missing, unreadable, malformed or of another schema.
std::optional<CacheFile> read_cache_file(const std::filesystem::path& dir, std::string_view id);
// The same, shared: a file whose identity (device, inode, size, modification and change times) is
// unchanged since it was last parsed is not read again. Files are only ever replaced by a rename,
// so an unchanged identity is an unchanged file. Thread-safe.
std::shared_ptr<const CacheFile> read_cache_file_shared(const std::filesystem::path& dir,
                                                        std::string_view id);
// The one-line compact JSON of a cache file.
std::string serialize_cache_file(const CacheFile& file);

// Reads the store, fills pinyin, builds the record with the given fingerprint (taken before the
// read, so a store changed meanwhile is rebuilt next time) and writes it. A failed write is logged
// and the record still returned.
std::expected<CacheFile, ReaderFailure> load_bookmark_source(
    const records::BookmarkSource& source, std::vector<records::FingerprintEntry> fingerprint,
    const std::filesystem::path& dir);
// Atomic replace of "{id}.json"; failures write the warning "bookmarks: failed to write cache for
// {id}: {error}" and leave no temporary file behind.
void write_bookmark_cache(const std::filesystem::path& dir, const CacheFile& file);

// Deletes cache files of sources not in `ids`, temporary cache files older than an hour and ".tmp"
// entries older than an hour. Reports nothing.
void prune_bookmark_cache(const std::filesystem::path& dir, const std::vector<std::string>& ids);

}  // namespace vandrelle::com::bookmarks
