/*
 * Cleans the names of query files, derives their media types and expires them from their folder.
 * The two text functions work on the name alone and open no file, while the two folder functions
 * list the directory afresh on each call. An unreadable folder purges nothing and counts as zero.
 */
#include "core/com/visual_media/query_cache.hpp"

#include "core/settings_records/text_util.hpp"

namespace vandrelle::com::visual_media {

namespace fs = std::filesystem;

std::string sanitize_query_file_name(std::string_view name) {
  std::string out;
  std::size_t chars = 0;
  // The limit counts characters while i advances by bytes, so a multi-byte character takes one of
  // the 96 places and leaves one underscore: "é1.png" becomes "_1.png".
  for (std::size_t i = 0; i < name.size() && chars < 96; ++chars) {
    char32_t cp = 0;
    std::size_t n = settings_records::detail::decode_utf8(name, i, cp);
    if (n == 0) n = 1;  // a byte that is no character counts as one replaced character
    const char c = name[i];
    const bool keep = n == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                 c == '-' || c == '.' || c == '_');
    out += keep ? c : '_';
    i += n;
  }
  return out.empty() ? std::string("query.bin") : out;
}

std::string_view media_type_for_name(std::string_view name) {
  const std::size_t slash = name.find_last_of('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const std::size_t dot = name.rfind('.');
  // A name that only starts with a dot has no extension: ".png" gets the fallback, while "a/b.PNG"
  // is cut to "b.PNG" and matches png.
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  const std::string ext = settings_records::detail::ascii_lower(name.substr(dot + 1));
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry kTypes[] = {
      {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},     {"png", "image/png"},
      {"gif", "image/gif"},        {"webp", "image/webp"},     {"bmp", "image/bmp"},
      {"mp4", "video/mp4"},        {"m4v", "video/mp4"},       {"webm", "video/webm"},
      {"mkv", "video/x-matroska"}, {"mov", "video/quicktime"}, {"avi", "video/x-msvideo"}};
  for (const Entry& e : kTypes)
    if (e.ext == ext) return e.type;
  return "application/octet-stream";
}

void purge_query_cache(const fs::path& folder, fs::file_time_type now) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const fs::directory_entry& entry : it) {
    std::error_code e;
    if (!entry.is_regular_file(e) || e) continue;
    const fs::file_time_type modified = entry.last_write_time(e);
    // A file dated after now is kept, and so is one aged exactly 1800 seconds.
    if (e || modified > now) continue;
    if (now - modified <= kQueryCacheLifetime) continue;
    fs::remove(entry.path(), e);
  }
}

std::uint64_t count_query_cache_files(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  std::uint64_t n = 0;
  // Subfolders count too, though purge_query_cache leaves them alone. A listing that breaks off
  // midway yields the entries counted so far.
  for (auto i = fs::begin(it); i != fs::end(it); i.increment(ec)) {
    if (ec) break;
    ++n;
  }
  return n;
}

}  // namespace vandrelle::com::visual_media
