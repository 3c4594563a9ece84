// Path normalisation: the one normal form in which every path is used as a key or compared.
//
// A normal path has no trailing "/" or "\" (its first character is never removed, so "/" stays
// "/") and its text is in Unicode Normalization Form C. Nothing else changes: "." and ".."
// components, doubled separators inside the path and letter case stay, and the file system is
// never consulted. All functions take valid UTF-8 (paths are converted with invalid sequences
// replaced before they get here) and never fail. All are thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vandrelle::path {

// The result of normalize_path: either a view of the caller's text (when only a trim or nothing
// was needed, so no allocation happened) or an owned recomposed string. The view borrows the
// argument; keep the argument alive while using it.
class NormalizedPath {
 public:
  explicit NormalizedPath(std::string_view borrowed) : view_(borrowed) {}
  explicit NormalizedPath(std::string owned) : owned_(std::move(owned)), is_owned_(true) {}

  std::string_view view() const { return is_owned_ ? std::string_view(owned_) : view_; }
  // True when the text was recomposed into a new string.
  bool is_owned() const { return is_owned_; }
  std::string to_string() && { return is_owned_ ? std::move(owned_) : std::string(view_); }

 private:
  std::string owned_;
  std::string_view view_;
  bool is_owned_ = false;
};

// `p` without trailing "/" and "\" characters, never removing its first character: "///" gives
// "/", "C:\" gives "C:", "a/" gives "a". Always a prefix of `p`.
std::string_view trim_trailing_separators(std::string_view p);

// trim_trailing_separators, then NFC. ASCII texts and texts that the quick check proves to be
// NFC are returned as views without any copy.
NormalizedPath normalize_path(std::string_view p);
// The same, always as a new string.
std::string normalize_path_owned(std::string_view p);
// normalize_path with every backslash replaced by "/" (lookup keys that must not depend on the
// separator the path was written with).
std::string normalize_path_key(std::string_view p);

// True only when the text is certainly in NFC (every character has quick-check answer Yes and
// combining classes are in order); false means "not NFC or not certain": normalise then.
bool is_nfc_quick(std::string_view text);

// True when `path` equals `folder` or lies below it ("/a/b" below "/a", not "/ab"). Texts only.
bool is_at_or_below(std::string_view path, std::string_view folder);

// Index of the first byte at or above 0x80, or none for pure ASCII.
std::optional<std::size_t> first_non_ascii(std::string_view text);

// The extension used to look a file's handler up: the text after the last "." of the whole name
// or path (the whole text when it holds no "."), trimmed of white space, leading "." characters
// removed, lower-cased (full Unicode lower case). "Report.PDF" gives "pdf", "archive.tar.gz" gives
// "gz", "README" gives "readme", and a name ending in "." gives "". Because the whole path is
// searched, "/a/b.c/README" gives "c/readme", which no handler map holds.
std::string file_ext_lower(std::string_view path);

// The daemon's own index folders, below which the watcher ignores creations: the working folder
// joined with "index" and with "visual_index", normalised; built once per process. When the
// working folder cannot be read, the relative paths "index" and "visual_index".
struct IndexFolderPaths {
  std::string index;
  std::string visual_index;
};
const IndexFolderPaths& index_folder_paths();

}  // namespace vandrelle::path
