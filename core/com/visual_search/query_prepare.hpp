// Query media: a query file copied into the query cache and turned into descriptors on a blocking
// worker; a video query gives up to ten I-frames spread over the clip, each with its descriptors
// and a preview. The source of a query named by path is opened with the real user's rights, so
// a daemon running as root copies only what the person at the desktop may read; cache files are
// created new (never over an existing file or link), owner-only, in the owner-only cache folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/com/visual_search/query_records.hpp"
#include "core/com/visual_search/query_tasks.hpp"
#include "core/com/visual_search/visual_error.hpp"

namespace vandrelle::com::visual_search {

// The most bytes a query file may have, for uploads and the search form alike.
inline constexpr std::uint64_t kVisualQueryBodyLimitBytes = std::uint64_t{512} << 20;

// Opens `path` for writing as a new owner-only file; the operating system's text on failure.
std::expected<int, VisualQueryError> create_cache_file(const std::filesystem::path& path);
// Copies with the real user's rights on the source and checks the task before every chunk.
std::expected<void, VisualQueryError> copy_query_source(const std::filesystem::path& source,
                                                        const std::filesystem::path& dest,
                                                        const VisualQueryTask& task);
std::expected<PreparedVisualQuery, VisualQueryError> copy_and_prepare_query(
    const std::filesystem::path& source, const std::filesystem::path& dest, bool is_video,
    VisualQueryTask& task);
std::expected<PreparedVisualQuery, VisualQueryError> prepare_query_media(const std::filesystem::path& path,
                                                                         bool is_video,
                                                                         VisualQueryTask& task);
std::expected<PreparedVisualQuery, VisualQueryError> extract_video_query_frames(
    const std::filesystem::path& path, VisualQueryTask& task);
// round(D * k / 11) for k = 1..10.
std::vector<std::uint64_t> query_frame_targets(std::uint64_t duration_ms);

}  // namespace vandrelle::com::visual_search
