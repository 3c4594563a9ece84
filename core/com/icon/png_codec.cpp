/*
 * Converts icons to and from PNG entirely in memory with libpng's png_image calls. Encoding checks
 * the pixel count, measures, writes and then wraps the bytes in base64; decoding runs the other
 * way but keeps only the width and height.
 */
#include "core/com/icon/png_codec.hpp"

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <png.h>

#include "base/base64.hpp"

namespace vandrelle::com::icon {

namespace {

// A decoded image may not need more memory than this: a crafted icon in the groups file must not
// make the daemon allocate gigabytes.
constexpr std::uint64_t kDecodeLimitBytes = 536870912;

}  // namespace

IconOutcome encode_icon_png(const IconPixels& pixels) {
  const std::uint64_t w = pixels.width, h = pixels.height;
  // Both sides are 32-bit, so the product of three fits in 128 bits; compare in 64 only when it fits.
  const unsigned __int128 needed = static_cast<unsigned __int128>(w) * h * 4;
  // Guards the reads below: 3x2 pixels need 24 bytes, so 23 are refused, while surplus bytes are
  // accepted and ignored.
  if (needed > pixels.pixels.size() || w > std::numeric_limits<png_uint_32>::max()) {
    return IconFailure{"Failed to convert icon data"};
  }
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = pixels.width;
  image.height = pixels.height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer libpng only reports the size the PNG needs; the second call does the
  // writing. A row stride of 0 means rows without gaps.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.pixels.data(), 0, nullptr)) {
    std::string text = image.message;
    png_image_free(&image);
    return IconFailure{"Failed to encode icon: " + text};
  }
  std::string png(size, '\0');
  if (!png_image_write_to_memory(&image, png.data(), &size, 0, pixels.pixels.data(), 0, nullptr)) {
    std::string text = image.message;
    png_image_free(&image);
    return IconFailure{"Failed to encode icon: " + text};
  }
  // The second call stores the number of bytes really written in `size`, so the base64 text covers
  // nothing beyond them.
  png.resize(size);
  return IconImage{base::base64_encode(png), "png", pixels.width, pixels.height};
}

std::optional<ImageSize> decode_base64_image(std::string_view text) {
  const auto bytes = base::base64_decode_canonical(text);
  // The length test comes first because png_sig_cmp reads 8 bytes.
  if (!bytes || bytes->size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes->data()), 0, 8) != 0)
    return std::nullopt;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes->data(), bytes->size())) return std::nullopt;
  // Set after the header is read, since that call fills in the file's own format. Asking for RGBA
  // makes 4 bytes per pixel right for every PNG colour type.
  image.format = PNG_FORMAT_RGBA;
  const std::uint64_t need = static_cast<std::uint64_t>(image.width) * image.height * 4;
  // Checked before the buffer is allocated: 11585x11585 needs 536848900 bytes and passes,
  // 11586x11586 needs 536941584 and does not.
  if (image.width == 0 || image.height == 0 || need > kDecodeLimitBytes) {
    png_image_free(&image);
    return std::nullopt;
  }
  std::vector<std::uint8_t> buffer(need);
  // The pixels are thrown away; decoding them shows that the data behind a good header is
  // complete.
  if (!png_image_finish_read(&image, nullptr, buffer.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return ImageSize{image.width, image.height};
}

}  // namespace vandrelle::com::icon
