// Saving a file that the page exported (`save_export_file`): strict Base64 content, a cleaned
// file name, and the first folder among Downloads, Documents, Desktop, home and the temporary
// folder that takes it. A file is always created new (O_CREAT|O_EXCL): an existing file is never
// truncated; a taken name moves on to "{stem}-{n}.{ext}".
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vandrelle::desktop {

// RFC 4648 with "+" and "/", "=" padding required, non-zero trailing bits refused, no white space.
// The error describes the first fault ("Invalid byte 32, offset 4.", "Invalid padding.", ...).
std::expected<std::string, std::string> decode_base64_strict(std::string_view text);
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

// Writes `bytes` as `name` (already cleaned) into the first folder that takes it; the saved path,
// or "Failed to save export file in all fallback directories: " and the failures joined by " | ".
std::expected<std::filesystem::path, std::string> save_export_bytes(
    std::string_view name, std::string_view bytes, const std::vector<std::filesystem::path>& folders);

}  // namespace vandrelle::desktop
