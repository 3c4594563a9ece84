#include "desktop/window_inspection/records.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "base/text_case.hpp"
#include "core/util/json/record_reader.hpp"
#include "desktop/core/desktop_error.hpp"

namespace vandrelle::desktop {

// --- Rectangles --------------------------------------------------------------------------------

void write_json(json::Writer& w, const ScreenRect& rect) {
  w.begin_object();
  w.member("x", rect.x);
  w.member("y", rect.y);
  w.member("width", rect.width);
  w.member("height", rect.height);
  w.end_object();
}

json::Status read_json(json::Reader& r, ScreenRect& rect) {
  return json::read_record(r, "ScreenRect",
                           {json::required("x", rect.x), json::required("y", rect.y),
                            json::required("width", rect.width), json::required("height", rect.height)});
}

std::string debug_form(const ScreenRect& rect) {
  return fmt::format("ScreenRect {{ x: {}, y: {}, width: {}, height: {} }}", rect.x, rect.y, rect.width,
                     rect.height);
}

std::int32_t saturate_i32(std::int64_t v) {
  if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}
std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  return saturate_i32(static_cast<std::int64_t>(a) + b);
}
std::int32_t saturating_sub(std::int32_t a, std::int32_t b) {
  return saturate_i32(static_cast<std::int64_t>(a) - b);
}

// --- Desktop answers ---------------------------------------------------------------------------

json::Status read_json(json::Reader& r, DesktopPointer& out) {
  return json::read_record(
      r, "DesktopPointer",
      {json::required("version", out.version), json::required("x", out.x), json::required("y", out.y),
       json::required("pid", out.pid), json::required("title", out.title),
       json::optional("window_id", out.window_id), json::required("bounds", out.bounds)});
}

json::Status read_json(json::Reader& r, GnomeWindowCapture& out) {
  return json::read_record(
      r, "GnomeWindowCapture",
      {json::required("version", out.version), json::required("pid", out.pid),
       json::required("title", out.title), json::required("window_id", out.window_id),
       json::required("bounds", out.bounds), json::required("client_bounds", out.client_bounds),
       // The trailing optional field may be left out of the array form too.
       json::defaulted("buffer_bounds", out.buffer_bounds)});
}

json::Status read_json(json::Reader& r, DesktopGeometry& out) {
  return json::read_record(
      r, "DesktopGeometry",
      {json::required("bounds", out.bounds), json::required("client_bounds", out.client_bounds),
       json::required("title", out.title)});
}

namespace {
template <class T>
std::expected<T, DesktopError> parse_whole(std::string_view text) {
  auto v = json::parse<T>(text);
  if (!v) return desktop_failure(DesktopError::Kind::failed, v.error().message());
  return std::move(*v);
}
}  // namespace

std::expected<ScreenRect, DesktopError> parse_screen_rect(std::string_view text) {
  return parse_whole<ScreenRect>(text);
}
std::expected<DesktopPointer, DesktopError> parse_desktop_pointer(std::string_view text) {
  return parse_whole<DesktopPointer>(text);
}
std::expected<GnomeWindowCapture, DesktopError> parse_gnome_window_capture(std::string_view text) {
  return parse_whole<GnomeWindowCapture>(text);
}
std::expected<DesktopGeometry, DesktopError> parse_desktop_geometry(std::string_view text) {
  return parse_whole<DesktopGeometry>(text);
}

// --- Inspection replies ------------------------------------------------------------------------

std::string_view status_text(InspectionStatus status) { return status_name(status); }

void write_json(json::Writer& w, const ContextElement& e) {
  w.begin_object();
  w.member("id", e.id);
  w.member("name", e.name);
  w.member("role", e.role);
  w.member("description", e.description);
  w.member("path", e.path);
  w.member("search_pinyin", e.search_pinyin);
  w.member("search_pinyin_initials", e.search_pinyin_initials);
  w.key("bounds");
  if (e.bounds) {
    write_json(w, *e.bounds);
  } else {
    w.null();
  }
  w.member("focusable", e.focusable);
  w.end_object();
}

namespace {
void write_float(json::Writer& w, float v) {
  if (!std::isfinite(v)) {
    w.null();
    return;
  }
  // The float's own shortest form, not the widened double's ("0.1", not "0.10000000149011612").
  std::string text = fmt::format("{}", v);
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  w.raw(text);
}
}  // namespace

void write_json(json::Writer& w, const ContextText& t) {
  w.begin_object();
  w.member("id", t.id);
  w.member("text", t.text);
  w.member("search_pinyin", t.search_pinyin);
  w.member("search_pinyin_initials", t.search_pinyin_initials);
  w.key("confidence");
  write_float(w, t.confidence);
  w.key("points");
  w.begin_array();
  for (std::size_t i = 0; i < 4; ++i) {
    w.begin_array();
    write_float(w, t.points[2 * i]);
    write_float(w, t.points[2 * i + 1]);
    w.end_array();
  }
  w.end_array();
  w.key("bounds");
  write_json(w, t.bounds);
  w.end_object();
}

void write_context_controls_members(json::Writer& w, const ContextControls& c) {
  w.member("session_id", c.session_id);
  w.member("controls_status", status_name(c.controls_status));
  w.key("controls");
  w.begin_array();
  for (const auto& e : c.controls) write_json(w, e);
  w.end_array();
  w.member("controls_message", c.controls_message);
  w.member("ocr_status", status_name(c.ocr_status));
  w.key("ocr_regions");
  w.begin_array();
  for (const auto& t : c.ocr_regions) write_json(w, t);
  w.end_array();
  w.member("ocr_message", c.ocr_message);
}

std::string serialize_context_inspection(InspectionKind kind, const ContextControls& c) {
  json::Writer w;
  w.begin_object();
  w.member("kind", kind_name(kind));
  bool controls = kind == InspectionKind::controls;
  w.member("status", status_name(controls ? c.controls_status : c.ocr_status));
  w.key("rows");
  w.begin_array();
  if (controls) {
    for (const auto& e : c.controls) write_json(w, e);
  } else {
    for (const auto& t : c.ocr_regions) write_json(w, t);
  }
  w.end_array();
  w.member("message", controls ? c.controls_message : c.ocr_message);
  write_context_controls_members(w, c);
  w.end_object();
  return std::move(w).take();
}

// --- The captured window ------------------------------------------------------------------------

std::optional<AccessibleRef> AccessibleRef::from_key(std::string_view key) {
  auto lf = key.find('\n');
  if (lf == std::string_view::npos) return std::nullopt;
  return AccessibleRef{std::string(key.substr(0, lf)), std::string(key.substr(lf + 1))};
}

std::size_t AccessibleRefHash::operator()(const AccessibleRef& ref) const noexcept {
  std::size_t h = std::hash<std::string>{}(ref.bus_name);
  return h ^ (std::hash<std::string>{}(ref.path) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

// --- Session tests and the capture deadline ----------------------------------------------------

namespace {
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}
std::string_view trim(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}
}  // namespace

bool reports_window_coordinates(const ScreenRect& extents, const ScreenRect& on_screen) {
  const bool at_origin = extents.x == 0 && extents.y == 0;
  const bool placed_elsewhere =
      std::abs(std::int64_t{on_screen.x}) > 2 || std::abs(std::int64_t{on_screen.y}) > 2;
  return at_origin && placed_elsewhere && extents.width <= std::int64_t{on_screen.width} + 2 &&
         extents.height <= std::int64_t{on_screen.height} + 2;
}

ScreenRect window_relative_placement(const ScreenRect& extents, const ScreenRect& on_screen) {
  const std::int64_t dx = std::max<std::int64_t>(0, (std::int64_t{on_screen.width} - extents.width) / 2);
  const std::int64_t dy = std::max<std::int64_t>(0, (std::int64_t{on_screen.height} - extents.height) / 2);
  return {saturate_i32(on_screen.x + dx), saturate_i32(on_screen.y + dy), extents.width, extents.height};
}

std::string widget_class_prefix(std::string_view application_name) {
  const std::size_t dot = application_name.rfind('.');
  std::string last(dot == std::string_view::npos ? application_name : application_name.substr(dot + 1));
  if (last.empty() || !std::all_of(last.begin(), last.end(),
                                   [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
    return {};
  last[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(last[0])));
  return last;
}

bool is_widget_class_name(std::string_view name, std::string_view application_prefix) {
  if (name.size() < 4 || !std::all_of(name.begin(), name.end(),
                                      [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
    return false;
  const auto capitals = std::count_if(name.begin(), name.end(),
                                      [](char c) { return std::isupper(static_cast<unsigned char>(c)); });
  if (capitals < 2) return false;
  for (std::string_view prefix : {std::string_view("Gtk"), std::string_view("Adw"), application_prefix}) {
    if (prefix.empty() || !name.starts_with(prefix) || name.size() == prefix.size()) continue;
    if (std::isupper(static_cast<unsigned char>(name[prefix.size()]))) return true;
  }
  return false;
}

bool wayland_session_active() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  if (type != nullptr && base::ascii_iequals(type, "wayland")) return true;
  return std::getenv("WAYLAND_DISPLAY") != nullptr;
}

bool is_gnome_session() {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  if (desktop == nullptr || !valid_utf8(desktop)) return false;
  std::string_view rest = desktop;
  while (true) {
    auto cut = rest.find_first_of(":;");
    if (base::ascii_iequals(trim(rest.substr(0, cut)), "gnome")) return true;
    if (cut == std::string_view::npos) return false;
    rest.remove_prefix(cut + 1);
  }
}

std::expected<std::chrono::steady_clock::duration, DesktopError> time_left_capped(
    CaptureDeadline deadline, std::chrono::steady_clock::duration cap,
    std::chrono::steady_clock::time_point now) {
  if (now >= deadline)
    return desktop_failure(DesktopError::Kind::timed_out, std::string(kCaptureDeadlinePassed));
  return std::min(deadline - now, cap);
}

}  // namespace vandrelle::desktop
