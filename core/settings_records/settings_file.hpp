// File steps shared by the record families. Private to this module.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings_records/error.hpp"

namespace vandrelle::settings_records::detail {

enum class FileMode {
  kOrdinary,   // a new file gets 0600; an existing one keeps what it has of 0600 (a narrower mode stays)
  kOwnerOnly,  // created 0600, and an existing file narrowed to 0600
};

// Replaces the whole file atomically (temporary file, flush, rename, folder flush), so a crash or
// a concurrent reader never sees a truncated settings file. Fails with the file system's message
// (a write error without a cause; a no-space error when the disk or the quota is full).
std::expected<void, Error> write_settings_file(const std::filesystem::path& path, std::string_view text,
                                               FileMode mode, bool create_parents);

enum class ReadState { kMissing, kUnreadable, kRead };
struct ReadOutcome {
  ReadState state = ReadState::kMissing;
  std::string text;   // the content when kRead
  std::string cause;  // the file system's message when kUnreadable
};
// Reads a whole settings file, telling a missing file from one that exists but cannot be read.
ReadOutcome read_settings_file(const std::filesystem::path& path);

// Renames an unusable settings file to "<name>.unreadable-<UTC time>" beside it, so the next save
// cannot overwrite what the user had stored, and says so on standard error. Answers the new path,
// or an empty path when the rename failed (then also reported on standard error).
// `then` says what the caller goes on with, for the log line.
std::filesystem::path keep_aside(const std::filesystem::path& path, std::string_view why,
                                 std::string_view then = "started with an empty list");

// The loaders of the whole-table files (remote servers, remote mounts): the list in the file, or
// an empty list when it is missing or unusable; an unusable file is kept aside first, because
// the table's next save writes the whole table over it.
template <class T, class Parse>
std::vector<T> load_table_file(const std::filesystem::path& path, Parse parse) {
  ReadOutcome file = read_settings_file(path);
  if (file.state == ReadState::kMissing) return {};
  if (file.state == ReadState::kUnreadable) {
    keep_aside(path, "could not be read");
    return {};
  }
  auto list = parse(file.text);
  if (!list) {
    // The reader's message is left out: it may quote a value of the file, a password included.
    keep_aside(path, "does not hold a valid list");
    return {};
  }
  return std::move(*list);
}

}  // namespace vandrelle::settings_records::detail
