// Picture files decoded into 8-bit samples, from bytes held in memory: the format named by a file's
// extension or recognised from the bytes themselves.
//
// The decoded size (width × height × channels) is checked from the file's header before any pixel
// buffer is allocated: above 512 MiB the picture is refused. No orientation tag is applied: the
// pixels are used as stored. Transparent pixels are laid over a neutral grey (128); 16-bit
// samples keep their high byte; palettes are expanded. Formats: JPEG (TurboJPEG), PNG, WebP, TIFF,
// GIF (its first frame) and BMP (our own reader: uncompressed 1/4/8/24/32-bit and bit-field
// images). Thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vandrelle::image {

inline constexpr std::uint64_t kMaxDecodedBytes = 536870912;  // 512 MiB

enum class Format : std::uint8_t { unknown, jpeg, png, webp, tiff, gif, bmp };

struct DecodedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t channels = 0;        // 1 grey or 3 RGB
  std::vector<std::uint8_t> pixels;  // row by row, no gaps
};

enum class DecodeFailure : std::uint8_t {
  unsupported,   // a format or a form of it that no decoder here reads
  invalid_data,  // the bytes do not decode as the format, or the picture is too large
  other,         // a decoder library could not be started
};

struct DecodeError {
  DecodeFailure kind = DecodeFailure::other;
  std::string message;
};

// The format a file name's extension names (letter case aside), or unknown.
Format format_from_extension(std::string_view file_name);

// The format the bytes' signature shows, or unknown.
Format format_from_bytes(std::span<const std::uint8_t> bytes);

// Decodes `bytes` as `format`. An unknown format is `unsupported`.
std::expected<DecodedImage, DecodeError> decode_image(std::span<const std::uint8_t> bytes, Format format);

}  // namespace vandrelle::image
