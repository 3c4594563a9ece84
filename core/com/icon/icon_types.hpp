// The values the icon service passes between its steps: a rendered icon (`IconImage`), the
// outcome of one lookup (`IconOutcome`), raw pixels from the toolkit (`IconPixels`) and the
// clamped edge length every key, job and request uses. Plain values, safe to copy between threads.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/records/icon_records.hpp"

namespace vandrelle::com::icon {

using records::IconItemKind;

// One rendered icon: `data` is the image file in standard base64 with padding.
struct IconImage {
  std::string data;
  std::string format;  // "png" for everything made on this machine
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const IconImage&) const = default;
};

// Why there is no icon, as the routes show it.
struct IconFailure {
  std::string message;

  bool operator==(const IconFailure&) const = default;
};

using IconOutcome = std::variant<IconImage, IconFailure>;

inline bool is_image(const IconOutcome& o) { return std::holds_alternative<IconImage>(o); }

// Rows of 8-bit RGBA from top to bottom, 4 bytes per pixel, no gaps. `pixels` may be empty (a
// toolkit image that could not be read), which the PNG encoder refuses.
struct IconPixels {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// 0 asks for the default 32; anything above 512 is cut to 512.
constexpr std::uint32_t clamp_icon_size(std::uint32_t size) {
  if (size == 0) return 32;
  return size > 512 ? 512 : size;
}

// The wire form of an outcome in the batch reply, and back.
records::IconResult to_icon_result(const IconOutcome& outcome);
IconOutcome from_icon_result(const records::IconResult& result);

}  // namespace vandrelle::com::icon
