// PNG in and out for icons, without the toolkit (libpng's simplified API keeps no global state,
// so both functions run on any thread).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/com/icon/icon_types.hpp"

namespace vandrelle::com::icon {

// The first width*height*4 bytes as an RGBA PNG in standard base64. Failures: "Failed to convert
// icon data" (too few bytes, or the size overflows), "Failed to encode icon: " + encoder text.
IconOutcome encode_icon_png(const IconPixels& pixels);

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The size of the image a canonical standard-base64 text holds, when it decodes completely within
// 512 MiB of pixels; none otherwise. PNG is the one format recognised (by its signature).
std::optional<ImageSize> decode_base64_image(std::string_view text);

}  // namespace vandrelle::com::icon
