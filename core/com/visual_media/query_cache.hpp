// The query cache "visual_index/query_cache": query files kept for at most 1800 seconds after their
// last change, their sanitised names and media types. Thread-safe; the cache has no lock, every
// removal ignores failures.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vandrelle::com::visual_media {

inline constexpr std::chrono::seconds kQueryCacheLifetime{1800};

// The first 96 characters, ASCII letters, digits, "-", "." and "_" kept, every other character
// one "_"; "query.bin" when nothing is left.
std::string sanitize_query_file_name(std::string_view name);
// "image/jpeg", "video/mp4", ... by the extension; "application/octet-stream" otherwise.
std::string_view media_type_for_name(std::string_view name);
// Removes the regular files of `folder` modified more than 1800 s before `now`; never fails.
void purge_query_cache(const std::filesystem::path& folder,
                       std::filesystem::file_time_type now = std::filesystem::file_time_type::clock::now());
// The entries of `folder` that can be read; 0 when it cannot be listed.
std::uint64_t count_query_cache_files(const std::filesystem::path& folder);

}  // namespace vandrelle::com::visual_media
