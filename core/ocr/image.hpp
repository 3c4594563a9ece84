// Pictures as the recognition calls take them: a borrowed view of decoded pixels in any common
// layout, the 8-bit RGB raster the engine works on, and decoding of a picture file held in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "core/ocr/ocr_error.hpp"

namespace vandrelle::ocr {

// Decoded pictures above this many pixels are refused before recognition: a few kilobytes of
// crafted JPEG or deflate data can declare a raster of gigabytes, and no page that people print
// text on needs more (an A4 page at 600 dpi is 35 megapixels).
inline constexpr std::uint64_t kMaxPicturePixels = std::uint64_t{64} << 20;

enum class SampleType : std::uint8_t { u8, u16, f32 };

// A borrowed picture: `channels` 1 (grey), 2 (grey and alpha), 3 (RGB) or 4 (RGBA) samples per
// pixel of `type`, rows `stride_bytes` apart (at least width * channels * sample size). Float
// samples run from 0 to 1. The view does not own the pixels; they must outlive the call.
struct ImageView {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t channels = 3;
  SampleType type = SampleType::u8;
  const void* data = nullptr;
  std::size_t stride_bytes = 0;
};

// The engine's raster: 8-bit R, G, B, rows without gaps.
struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 3

  const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const {
    return pixels.data() + (static_cast<std::size_t>(y) * width + x) * 3;
  }
};

// Converts any supported view to 8-bit RGB: grey is repeated, alpha dropped, 16-bit samples scaled
// by 255/65535, floats by 255 (clamped). Errors: Preprocess for an unsupported channel count or a
// picture above kMaxPicturePixels.
std::expected<RgbImage, OcrError> to_rgb(const ImageView& view);

// A picture file held in memory, its format recognised from the bytes (PNG, JPEG, BMP, TIFF, WebP,
// GIF), transparent pixels laid over a neutral grey so that dark text on a clear background stays
// legible. PNG and JPEG headers are checked against kMaxPicturePixels before any pixel is decoded;
// every format is checked after decoding. Errors: Preprocess (undecodable data, a picture too
// large).
std::expected<RgbImage, OcrError> decode_picture(std::span<const std::uint8_t> bytes);

// The size that a PNG or JPEG header declares, or {0, 0} when the bytes are neither or the header
// cannot be read (the decoder then decides).
struct DeclaredSize {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};
DeclaredSize declared_picture_size(std::span<const std::uint8_t> bytes);

}  // namespace vandrelle::ocr
