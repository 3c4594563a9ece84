// Serves the web interface from the static folder, which holds every file precompressed
// ("index.html.gz"), optionally a brotli variant or a plain copy. Paths without a dot are client-side
// routes of the single-page application and receive "index.html".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/router.hpp"

namespace vandrelle::http {

struct StaticFileMeta {
  std::uint64_t size_bytes = 0;
  // Nanoseconds since the Unix epoch; 0 when unknown or before the epoch.
  unsigned __int128 mtime_ns = 0;
};

// W/"{size}-{mtime_ns}-{coding}" with coding "br", "gzip" or "identity".
std::string static_etag(const StaticFileMeta& meta, std::string_view coding);
// The If-None-Match test: "*" or any comma-separated item equal to the tag, weak or strong.
bool etag_matches(std::optional<std::string_view> header, std::string_view etag);
// True when a dot-separated part of the last path component, except the last part, is 8 to 64
// hexadecimal digits ("9579.ddcad53e.js").
bool is_hashed_asset_name(std::string_view request_path);
// The "content-type" for an extension (case-sensitive; unknown -> application/octet-stream).
std::string_view content_type_for_extension(std::string_view extension);

// The catch-all handler. `static_dir` is normally "./static". When the only stored form is gzip and
// the client does not accept gzip, the file is inflated on the fly, so a client without
// Accept-Encoding can still load the interface.
Handler precompressed_static_handler(std::filesystem::path static_dir);

}  // namespace vandrelle::http
