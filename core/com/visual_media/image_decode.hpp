// Decoding one image file into 8-bit samples, the decoder chosen by the file name's extension.
//
// The decoded size (width × height × channels) is checked from the file's header before any pixel
// buffer is allocated: above 512 MiB the file is refused. No orientation tag is applied: the
// pixels are used as stored. Transparent pixels are laid over a neutral grey (128); 16-bit
// samples keep their high byte; palettes are expanded. Formats: JPEG (TurboJPEG), PNG, WebP, TIFF,
// GIF (its first frame) and BMP (our own reader: uncompressed 1/4/8/24/32-bit and bit-field
// images). Thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/com/visual_media/media_error.hpp"

namespace vandrelle::com::visual_media {

inline constexpr std::uint64_t kMaxDecodedBytes = 536870912;  // 512 MiB

struct DecodedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t channels = 0;        // 1 grey or 3 RGB
  std::vector<std::uint8_t> pixels;  // row by row, no gaps
};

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
