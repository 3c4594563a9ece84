// Decoding one image file into 8-bit samples, the decoder chosen by the file name's extension; the
// decoders, their formats and their caps are core/image's (`decode.hpp`). Thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/com/visual_media/media_error.hpp"
#include "core/image/decode.hpp"

namespace vandrelle::com::visual_media {

using DecodedImage = image::DecodedImage;

// The decoder's failure: `unsupported` for a type it does not read ("unsupported image extension"),
// `invalid_data` for a file that does not decode ("image too large: ..."), `file_system` when it
// cannot be read.
MediaResult<DecodedImage> decode_image_file(const std::string& path);

// One 8-bit grey channel with the luma weights 0.2126, 0.7152, 0.0722 (grey images unchanged).
std::vector<std::uint8_t> to_grey(const DecodedImage& image);

// Resizes with a triangle (linear) filter to exactly width × height (both at least 1), on the
// calling thread or, when spread_over_cores, on oneTBB's workers with the same result.
DecodedImage resize_triangle(const DecodedImage& image, std::uint32_t width, std::uint32_t height,
                             bool spread_over_cores = false);

}  // namespace vandrelle::com::visual_media
