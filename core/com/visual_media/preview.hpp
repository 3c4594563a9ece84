// Previews of visual hits: a JPEG thumbnail of an image (fitting 360 × 240, quality 76, 4:4:4),
// or the frame of a video at a given time cut out by ffmpeg. Best effort: a preview that cannot be
// made is simply absent. Thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/com/visual_media/ffmpeg.hpp"

namespace vandrelle::com::visual_media {

struct VisualPreview {
  std::string mime = "image/jpeg";
  std::string bytes;
};

// The thumbnail size of a w × h image: the largest fitting 360 × 240, each side at least 1.
std::pair<std::uint32_t, std::uint32_t> thumbnail_size(std::uint32_t w, std::uint32_t h);
MediaResult<VisualPreview> encode_jpeg(const std::string& path);
std::optional<VisualPreview> make_visual_preview(const std::string& path, bool is_video,
                                                 std::uint64_t time_ms, const VisualQueryLimits& limits);

}  // namespace vandrelle::com::visual_media
