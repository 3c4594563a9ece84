// Small exact conversions of what the capture back ends receive: values of a D-Bus a{sv}
// dictionary, the file URI of a screenshot answer, pixel rows with a stride, and the choice of the
// rectangle a captured image shows. None of them does I/O.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <glib.h>

#include "desktop/core/desktop_error.hpp"
#include "desktop/core/highlight_geometry.hpp"
#include "desktop/window_inspection/records.hpp"

namespace vandrelle::desktop::capture {

// Nearest whole number, halves away from zero, clamped to the signed 32-bit range; NaN gives 0.
std::int32_t round_to_i32(double value);

// The dictionary is a GVariant of type a{sv}; a missing key, or a value of another kind than the
// ones listed, gives nothing.
std::optional<double> variant_dict_get_f64(GVariant* dict);  // the key "scale", doubles only
// Doubles are rounded (round_to_i32); 32-bit values keep their bit pattern; 64-bit signed values
// their low 32 bits.
std::optional<std::int32_t> variant_dict_get_i32(GVariant* dict, std::string_view key);
// The key "pid": unsigned values as they are, signed ones only when not negative.
std::optional<std::uint64_t> variant_dict_get_pid(GVariant* dict);
// Strings only (an object path or a signature gives nothing).
std::optional<std::string> variant_dict_get_str(GVariant* dict, std::string_view key);
std::optional<std::uint32_t> variant_dict_get_u32(GVariant* dict, std::string_view key);

// "file://…" (lower case) percent-decoded; a host part stays in the result.
std::expected<std::string, DesktopError> screenshot_uri_to_path(std::string_view uri);

// Drops the padding at the end of each row of 4-byte pixels.
std::expected<std::vector<std::uint8_t>, DesktopError> pack_screenshot_rows(
    const std::vector<std::uint8_t>& bytes, std::uint32_t width, std::uint32_t height, std::uint32_t stride);

struct CaptureRectMatch {
  enum class Kind { frame = 0, client_area = 1, none = 2 };
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  Kind kind = Kind::none;
};

// The first of buffer, client and frame rectangle whose size the image fits at one scale
// (0.5 .. 4, the two axes within 0.02 of each other).
CaptureRectMatch match_capture_rect(std::uint32_t image_width, std::uint32_t image_height,
                                    const GnomeWindowCapture& capture);

// A title in quotes with ", \, tab, CR and LF escaped and other control characters as \u{…}.
std::string debug_title(std::string_view title);

}  // namespace vandrelle::desktop::capture
