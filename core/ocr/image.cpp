// Pixel layouts to 8-bit RGB, and picture files decoded from memory with their size checked first.

#include "core/ocr/image.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/ocr/messages.hpp"

namespace vandrelle::ocr {
namespace {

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
      continue;
    }
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      at += 2;
      continue;
    }
    const std::uint32_t length = be16(&b[at + 2]);
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (at + 9 > b.size()) return {};
      return {be16(&b[at + 7]), be16(&b[at + 5])};
    }
    if (length < 2) return {};
    at += 2 + length;
  }
  return {};
}

}  // namespace

DeclaredSize declared_picture_size(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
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
  cv::Mat decoded;
  try {
    const cv::Mat input(1, static_cast<int>(std::min<std::size_t>(bytes.size(), INT32_MAX)), CV_8UC1,
                        const_cast<std::uint8_t*>(bytes.data()));
    if (!bytes.empty()) decoded = cv::imdecode(input, cv::IMREAD_UNCHANGED);
  } catch (const cv::Exception&) {
    decoded.release();
  }
  if (decoded.empty() || decoded.dims != 2)
    return std::unexpected(OcrError::preprocess(std::string(msg::kPictureUndecodable)));
  if (above_cap(static_cast<std::uint64_t>(decoded.cols), static_cast<std::uint64_t>(decoded.rows)))
    return std::unexpected(too_large(decoded.cols, decoded.rows));
  // The decoder hands out blue-first samples at the file's own depth.
  cv::Mat eight;
  switch (decoded.depth()) {
    case CV_8U:
      eight = decoded;
      break;
    case CV_16U:
      decoded.convertTo(eight, CV_8U, 255.0 / 65535.0);
      break;
    case CV_32F:
    case CV_64F:
      decoded.convertTo(eight, CV_8U, 255.0);
      break;
    default:
      decoded.convertTo(eight, CV_8U);
      break;
  }
  cv::Mat rgb;
  switch (eight.channels()) {
    case 1:
      cv::cvtColor(eight, rgb, cv::COLOR_GRAY2RGB);
      break;
    case 3:
      cv::cvtColor(eight, rgb, cv::COLOR_BGR2RGB);
      break;
    case 4:
      cv::cvtColor(eight, rgb, cv::COLOR_BGRA2RGB);
      break;
    default:
      return std::unexpected(OcrError::preprocess(std::string(msg::kUnsupportedPixels)));
  }
  RgbImage out;
  out.width = static_cast<std::uint32_t>(rgb.cols);
  out.height = static_cast<std::uint32_t>(rgb.rows);
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 3);
  for (int y = 0; y < rgb.rows; ++y)
    std::memcpy(out.pixels.data() + static_cast<std::size_t>(y) * out.width * 3, rgb.ptr(y),
                static_cast<std::size_t>(out.width) * 3);
  return out;
}

}  // namespace vandrelle::ocr
