// A screenshot file read into memory: the capture back ends get one PNG file on disk each (the
// window bridge's, a screenshot tool's, the screenshot portal's) and crop and scale the pixels
// themselves. The decoder is chosen by the file name's extension only (PNG: any letter case).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

namespace vandrelle::desktop::portal {

enum class PixelLayout {
  kGrey8,
  kGreyAlpha8,
  kRgb8,
  kRgba8,
  kGrey16,
  kGreyAlpha16,
  kRgb16,
  kRgba16,
  kRgb32F,
  kRgba32F,
};

// The file's own layout; rows from the top, packed (stride = width × channels × sample size).
struct DecodedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelLayout layout = PixelLayout::kRgba8;
  std::variant<std::vector<std::uint8_t>, std::vector<std::uint16_t>, std::vector<float>> samples;

  unsigned channels() const;
};

struct ImageError {
  enum class Kind { kIo, kUnsupported, kMemoryLimit, kFormat };
  Kind kind;
  std::string message;
};

// The decoded pixels may take at most this many bytes; larger images fail from their header.
inline constexpr std::uint64_t kMaxDecodedBytes = 536'870'912;

// Opens the file read-only and closes it before returning; the file stays in place.
std::expected<DecodedImage, ImageError> load_screenshot_image(const std::string& path);

// A failed load as the portal capture reports it: the same kind, the message
// "Invalid screenshot portal image: {}".
std::expected<DecodedImage, ImageError> decode_screenshot_portal_image(
    std::expected<DecodedImage, ImageError> loaded);

}  // namespace vandrelle::desktop::portal
