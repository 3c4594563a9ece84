/*
 * Turns loosely typed replies from the desktop into checked values: numbers and strings from
 * variant dictionaries, a file path from a portal URI, tightly packed pixel rows, and the
 * rectangle a GNOME picture shows. The helpers keep no state. Missing or mistyped dictionary
 * entries give an empty optional, while a bad URI or row layout gives an error with a text.
 */
#include "desktop/window_inspection/capture/capture_replies.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "desktop/core/desktop_error.hpp"

namespace vandrelle::desktop::capture {

// 2.5 becomes 3 and -2.5 becomes -3; NaN becomes 0. The limits are tested before the cast because
// converting an out-of-range double to an integer is undefined; infinities end at the limits too.
std::int32_t round_to_i32(double value) {
  if (std::isnan(value)) return 0;
  const double r = std::round(value);  // halves away from zero
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

namespace {

// The value under `key` unwrapped from its variant, or null; the caller unrefs it.
GVariant* lookup(GVariant* dict, std::string_view key) {
  // `g_variant_lookup_value` requires a dictionary, so a null or differently typed value is turned
  // away first.
  if (!dict || !g_variant_is_of_type(dict, G_VARIANT_TYPE("a{sv}"))) return nullptr;
  // A string view need not end in a null character, which the GLib call needs.
  const std::string k(key);
  return g_variant_lookup_value(dict, k.c_str(), nullptr);
}

// Releases the looked-up value on each return path; null is allowed, for a missing key.
struct Unref {
  GVariant* v;
  ~Unref() {
    if (v) g_variant_unref(v);
  }
};

}  // namespace

// Reads the key "scale" only, and accepts no type but double.
std::optional<double> variant_dict_get_f64(GVariant* dict) {
  GVariant* v = lookup(dict, "scale");
  Unref hold{v};
  if (!v || !g_variant_is_of_type(v, G_VARIANT_TYPE_DOUBLE)) return std::nullopt;
  return g_variant_get_double(v);
}

// Accepts several number types. Doubles are rounded and saturated, whereas unsigned and 64-bit
// values keep their low 32 bits: an unsigned 4294967295 reads as -1.
std::optional<std::int32_t> variant_dict_get_i32(GVariant* dict, std::string_view key) {
  GVariant* v = lookup(dict, key);
  Unref hold{v};
  if (!v) return std::nullopt;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_DOUBLE)) return round_to_i32(g_variant_get_double(v));
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT32)) return g_variant_get_int32(v);
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32))
    return static_cast<std::int32_t>(g_variant_get_uint32(v));
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT64))
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(g_variant_get_int64(v) & 0xffffffffLL));
  return std::nullopt;
}

// Accepts signed and unsigned integers of both widths. A negative value gives nothing, since
// converting -1 to unsigned would yield a huge pid.
std::optional<std::uint64_t> variant_dict_get_pid(GVariant* dict) {
  GVariant* v = lookup(dict, "pid");
  Unref hold{v};
  if (!v) return std::nullopt;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT64)) return g_variant_get_uint64(v);
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) return g_variant_get_uint32(v);
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT64)) {
    const gint64 p = g_variant_get_int64(v);
    if (p >= 0) return static_cast<std::uint64_t>(p);
    return std::nullopt;
  }
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT32)) {
    const gint32 p = g_variant_get_int32(v);
    if (p >= 0) return static_cast<std::uint64_t>(p);
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> variant_dict_get_str(GVariant* dict, std::string_view key) {
  GVariant* v = lookup(dict, key);
  Unref hold{v};
  if (!v || !g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) return std::nullopt;
  // The text belongs to the variant, so it is copied before `hold` releases it.
  return std::string(g_variant_get_string(v, nullptr));
}

std::optional<std::uint32_t> variant_dict_get_u32(GVariant* dict, std::string_view key) {
  GVariant* v = lookup(dict, key);
  Unref hold{v};
  if (!v || !g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) return std::nullopt;
  return g_variant_get_uint32(v);
}

std::expected<std::string, DesktopError> screenshot_uri_to_path(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (!uri.starts_with(kScheme))
    return desktop_failure(DesktopError::Kind::file_system,
                           fmt::format("Screenshot portal returned a non-file URI: {}", uri));
  const std::string_view rest = uri.substr(kScheme.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(rest.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // The bound requires two characters after the percent sign. An incomplete or non-hex escape
    // such as "%4" at the end or "%zz" is kept literally.
    if (rest[i] == '%' && i + 2 < rest.size()) {
      const int hi = hex(rest[i + 1]);
      const int lo = hex(rest[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(rest[i]);
  }
  const char* end = nullptr;
  // Checked after decoding, because escapes can produce arbitrary bytes. GLib also rejects a zero
  // byte here, so "%00" fails; `end` points at the first bad byte and gives the index in the
  // message.
  if (!g_utf8_validate(out.data(), static_cast<gssize>(out.size()), &end)) {
    const std::size_t at = static_cast<std::size_t>(end - out.data());
    return desktop_failure(
        DesktopError::Kind::file_system,
        fmt::format("Invalid screenshot portal URI: invalid utf-8 sequence of 1 bytes from index {}", at));
  }
  return out;
}

// Removes the padding at the end of each row. Width 3, height 2 and stride 16 need exactly 32
// input bytes; each row keeps 12, so the result has 24. Row and total sizes are computed in 64
// bits so that large dimensions do not wrap.
std::expected<std::vector<std::uint8_t>, DesktopError> pack_screenshot_rows(
    const std::vector<std::uint8_t>& bytes, std::uint32_t width, std::uint32_t height, std::uint32_t stride) {
  const std::uint64_t row = static_cast<std::uint64_t>(width) * 4;
  if (stride < row || bytes.size() != static_cast<std::uint64_t>(height) * stride)
    return desktop_failure(DesktopError::Kind::display, std::string("KWin screenshot row layout is invalid"));
  if (stride == row) return bytes;
  std::vector<std::uint8_t> out(row * height);
  for (std::uint64_t r = 0; r < height; ++r)
    std::memcpy(out.data() + r * row, bytes.data() + r * stride, row);
  return out;
}

CaptureRectMatch match_capture_rect(std::uint32_t image_width, std::uint32_t image_height,
                                    const GnomeWindowCapture& capture) {
  // A rectangle fits when the picture is the same shape at a scale from 0.5 to 4. A 1600x1200
  // picture fits 800x600 at scale 2, but not 800x637, where the vertical scale is about 1.88. The
  // minimum size also rules out a division by zero.
  auto fits = [&](const ScreenRect& r) {
    if (r.width < 2 || r.height < 2) return false;
    const double sx = static_cast<double>(image_width) / r.width;
    const double sy = static_cast<double>(image_height) / r.height;
    return std::abs(sx - sy) <= 0.02 && sx >= 0.5 && sx <= 4.0;
  };
  auto match = [](const ScreenRect& r, CaptureRectMatch::Kind kind) {
    return CaptureRectMatch{r.x, r.y, r.width, r.height, kind};
  };
  // The order matters when several rectangles fit: the buffer comes first, then the client area,
  // then the frame. A buffer equal to the client area is reported as client area, otherwise as
  // frame.
  if (capture.buffer_bounds && fits(*capture.buffer_bounds))
    return match(*capture.buffer_bounds, *capture.buffer_bounds == capture.client_bounds
                                             ? CaptureRectMatch::Kind::client_area
                                             : CaptureRectMatch::Kind::frame);
  if (fits(capture.client_bounds)) return match(capture.client_bounds, CaptureRectMatch::Kind::client_area);
  if (fits(capture.bounds)) return match(capture.bounds, CaptureRectMatch::Kind::frame);
  return {};
}

// Quotes and escapes a title so that line breaks or control characters in it cannot split a log
// entry.
std::string debug_title(std::string_view title) {
  std::string out = "\"";
  for (const char ch : title) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out.push_back(ch);
    }
  }
  out += "\"";
  return out;
}

}  // namespace vandrelle::desktop::capture
