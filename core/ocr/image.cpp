// Pixel layouts to 8-bit RGB, and picture files decoded from memory with their size checked first.

#include "core/ocr/image.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "core/image/decode.hpp"
#include "core/ocr/messages.hpp"

namespace vandrelle::ocr {
namespace {

// Brings caller pixels and encoded picture files to one packed RGB raster. A file has its declared
// size compared with the pixel cap, is then decoded, and has its actual size compared again;
// three-channel output is moved straight out, while other channel counts pass through the same
// conversion that borrowed views use. That conversion applies the cap before it allocates. Nothing
// is shared between calls, and failures come back as Preprocess errors.
std::size_t sample_bytes(SampleType type) {
  switch (type) {
    case SampleType::u8:
      return 1;
    case SampleType::u16:
      return 2;
    case SampleType::f32:
      return 4;
  }
  return 1;
}

std::uint8_t to_u8(const unsigned char* sample, SampleType type) {
  switch (type) {
    case SampleType::u8:
      return *sample;
    case SampleType::u16: {
      std::uint16_t v;
      std::memcpy(&v, sample, 2);
      // Adding half the divisor rounds to nearest: 128 gives 0, 129 gives 1 and 65535 gives 255.
      // The largest sum, 16744192, fits in 32 bits.
      return static_cast<std::uint8_t>((v * 255U + 32767U) / 65535U);
    }
    case SampleType::f32: {
      float v;
      std::memcpy(&v, sample, 4);
      if (!(v > 0)) return 0;  // NaN too
      if (v >= 1) return 255;
      return static_cast<std::uint8_t>(std::lround(v * 255.0F));
    }
  }
  return 0;
}

OcrError too_large(std::uint64_t width, std::uint64_t height) {
  return OcrError::preprocess(
      fmt::format(fmt::runtime(msg::kPictureTooLarge), width, height, kMaxPicturePixels));
}

// Dividing the cap avoids a product that could overflow: at width 8192 the quotient is 8192, so
// height 8192 passes and 8193 does not. Width 0 is tested first to prevent a division by zero.
bool above_cap(std::uint64_t width, std::uint64_t height) {
  return width != 0 && height > kMaxPicturePixels / width;
}

std::uint32_t be16(const std::uint8_t* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }
std::uint32_t be32(const std::uint8_t* p) { return (be16(p) << 16) | be16(p + 2); }

DeclaredSize jpeg_size(std::span<const std::uint8_t> b) {
  std::size_t at = 2;
  // Markers up to the first frame header; each segment states its own length. Fill bytes (0xFF
  // runs) and the stand-alone markers without a length are stepped over.
  while (at + 4 <= b.size()) {
    if (b[at] != 0xFF) return {};
    const std::uint8_t marker = b[at + 1];
    if (marker == 0xFF) {
      ++at;
      // Moves one byte only, since this second 0xFF may itself be the prefix of the real marker.
      continue;
    }
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      at += 2;
      continue;
    }
    const std::uint32_t length = be16(&b[at + 2]);
    // C4, C8 and CC lie within the frame range but are not frame headers, so they are skipped by
    // length like other segments.
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (at + 9 > b.size()) return {};
      // A frame header holds marker, length, one precision byte, height and then width, so the
      // width is read from the later offset.
      return {be16(&b[at + 7]), be16(&b[at + 5])};
    }
    if (length < 2) return {};
    // The length counts its own two bytes but not the marker: a segment at 2 with length 16 leads
    // to 20. Lengths below 2 were refused above.
    at += 2 + length;
  }
  return {};
}

}  // namespace

DeclaredSize declared_picture_size(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // 24 bytes cover the signature, chunk length, chunk name and both dimensions.
  if (bytes.size() >= 24 && std::memcmp(bytes.data(), kPng, 8) == 0 &&
      std::memcmp(&bytes[12], "IHDR", 4) == 0)
    return {be32(&bytes[16]), be32(&bytes[20])};
  if (bytes.size() >= 4 && bytes[0] == 0xFF && bytes[1] == 0xD8) return jpeg_size(bytes);
  return {};
}

std::expected<RgbImage, OcrError> to_rgb(const ImageView& view) {
  if (view.channels < 1 || view.channels > 4 || (view.data == nullptr && view.width != 0 && view.height != 0))
    return std::unexpected(OcrError::preprocess(std::string(msg::kUnsupportedPixels)));
  if (above_cap(view.width, view.height)) return std::unexpected(too_large(view.width, view.height));
  const std::size_t step = sample_bytes(view.type);
  const std::size_t pixel = step * view.channels;
  // A stride below one packed row, including the default 0, is taken as rows without gaps: 100
  // RGBA pixels of 8 bits give 400.
  const std::size_t stride = std::max(view.stride_bytes, pixel * view.width);
  RgbImage out;
  out.width = view.width;
  out.height = view.height;
  out.pixels.resize(static_cast<std::size_t>(view.width) * view.height * 3);
  const auto* base = static_cast<const unsigned char*>(view.data);
  std::uint8_t* dst = out.pixels.data();
  if (view.type == SampleType::u8 && view.channels == 3) {  // the common layout: rows as they are
    for (std::uint32_t y = 0; y < view.height; ++y)
      std::memcpy(dst + static_cast<std::size_t>(y) * view.width * 3, base + y * stride,
                  static_cast<std::size_t>(view.width) * 3);
    return out;
  }
  for (std::uint32_t y = 0; y < view.height; ++y) {
    const unsigned char* row = base + y * stride;
    for (std::uint32_t x = 0; x < view.width; ++x, dst += 3) {
      const unsigned char* p = row + x * pixel;
      if (view.channels <= 2) {
        dst[0] = dst[1] = dst[2] = to_u8(p, view.type);
      } else {
        for (int c = 0; c < 3; ++c) dst[c] = to_u8(p + c * step, view.type);
      }
    }
  }
  return out;
}

std::expected<RgbImage, OcrError> decode_picture(std::span<const std::uint8_t> bytes) {
  const DeclaredSize declared = declared_picture_size(bytes);
  if (above_cap(declared.width, declared.height))
    return std::unexpected(too_large(declared.width, declared.height));
  auto decoded = image::decode_image(bytes, image::format_from_bytes(bytes));
  if (!decoded) return std::unexpected(OcrError::preprocess(std::string(msg::kPictureUndecodable)));
  // Formats whose header is not read above declare {0, 0} and pass the first check, so this one is
  // what limits them.
  if (above_cap(decoded->width, decoded->height))
    return std::unexpected(too_large(decoded->width, decoded->height));
  if (decoded->channels == 3) return RgbImage{decoded->width, decoded->height, std::move(decoded->pixels)};
  // The view keeps its default u8 type and borrows the decoded pixels, which live until to_rgb has
  // returned its own copy.
  ImageView grey;
  grey.width = decoded->width;
  grey.height = decoded->height;
  grey.channels = decoded->channels;
  grey.data = decoded->pixels.data();
  grey.stride_bytes = static_cast<std::size_t>(decoded->width) * decoded->channels;
  return to_rgb(grey);
}

}  // namespace vandrelle::ocr
