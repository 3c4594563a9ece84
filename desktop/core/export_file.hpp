// Saving a file that the page exported (`save_export_file`): strict Base64 content, a cleaned
// file name, and the first folder among Downloads, Documents, Desktop, home and the temporary
// folder that takes it. A file is always created new (O_CREAT|O_EXCL): an existing file is never
// truncated; a taken name moves on to "{stem}-{n}.{ext}".
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vandrelle::desktop {

// The first fault of a Base64 text that is not strict.
struct Base64Error {
  enum class Kind : std::uint8_t {
    length,       // "Invalid input length."
    byte,         // "Invalid byte {byte}, offset {offset}."
    last_symbol,  // "Invalid last symbol {byte}, offset {offset}." (non-zero trailing bits)
  };
  Kind kind;
  unsigned char byte = 0;
  std::size_t offset = 0;

  std::string message() const;
};

// RFC 4648 with "+" and "/", "=" padding required, non-zero trailing bits refused, no white space.
std::expected<std::string, Base64Error> decode_base64_strict(std::string_view text);
// Standard alphabet with "=" padding.
std::string encode_base64(std::string_view bytes);

// Trims Unicode white space, turns " * / : < > ? \ | and control characters (below U+0020 and
// U+007F..U+009F) into "_"; empty gives "vandrelle-export.txt".
std::string clean_export_name(std::string_view name);

// "{stem}-{n}" plus ".{ext}" when the name has an extension (the text after the last dot that is
// not the first character; "notes." has an empty one). "." and ".." have the stem
// "vandrelle-export" and none.
std::string numbered_export_name(std::string_view name, std::string_view suffix);

// Downloads, Documents, Desktop (XDG user directories that the user's settings name), home, and
// TMPDIR or "/tmp"; duplicates dropped.
std::vector<std::filesystem::path> export_candidate_folders();

// A folder that did not take an export: it could not be made, or the file not written in it.
struct ExportFolderFailure {
  bool folder_not_made = false;
  std::filesystem::path path;  // the folder, or the file
  std::error_code error;
};
struct ExportSaveError {
  std::vector<ExportFolderFailure> failures;  // one per folder, in order
  // "Failed to save export file in all fallback directories: " and "create dir failed ({folder}): {why}"
  // or "write failed ({file}): {why}" for each folder, joined by " | ".
  std::string message() const;
};

// Writes `bytes` as `name` (already cleaned) into the first folder that takes it; the saved path.
std::expected<std::filesystem::path, ExportSaveError> save_export_bytes(
    std::string_view name, std::string_view bytes, const std::vector<std::filesystem::path>& folders);

}  // namespace vandrelle::desktop
