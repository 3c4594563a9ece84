// The records window inspection shares with the desktop and among its own steps: the rectangles,
// the window the user captured, the pointer and geometry answers of the desktop bridge and the
// window-manager scripts, and the reference of one accessible object.
//
// The desktop answers are read strictly: either an object with its keys in any order (unknown keys
// skipped, a key given twice refused) or an array of the values in field order. A refused answer
// counts as a desktop that gave nothing usable; the bridge's "{}" is refused for its missing first
// required field.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/json/reader.hpp"
#include "core/util/json/writer.hpp"
#include "desktop/core/desktop_error.hpp"
#include "desktop/core/highlight_geometry.hpp"
#include "desktop/core/window_inspection.hpp"

namespace vandrelle::desktop {

// --- Rectangles --------------------------------------------------------------------------------

// {"x":…,"y":…,"width":…,"height":…} in this order.
void write_json(json::Writer& w, const ScreenRect& rect);
json::Status read_json(json::Reader& r, ScreenRect& rect);
// "ScreenRect { x: 10, y: 20, width: 300, height: 200 }", for log lines.
std::string debug_form(const ScreenRect& rect);

// Sums and differences of coordinates stop at the 32-bit limits instead of wrapping.
std::int32_t saturating_add(std::int32_t a, std::int32_t b);
std::int32_t saturating_sub(std::int32_t a, std::int32_t b);
std::int32_t saturate_i32(std::int64_t v);

// --- Desktop answers ---------------------------------------------------------------------------

// Where the pointer is and which window has the focus.
struct DesktopPointer {
  std::uint32_t version = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint64_t pid = 0;
  std::string title;
  std::optional<std::string> window_id;
  ScreenRect bounds;  // the focused window's client area
  bool operator==(const DesktopPointer&) const = default;
};

// The bridge's answer after it wrote a screenshot of the focused window.
struct GnomeWindowCapture {
  std::uint32_t version = 0;
  std::uint64_t pid = 0;
  std::string title;
  std::string window_id;
  ScreenRect bounds;         // frame
  ScreenRect client_bounds;  // client area
  std::optional<ScreenRect> buffer_bounds;
  bool operator==(const GnomeWindowCapture&) const = default;
};

// A window's current geometry, found again by its identity.
struct DesktopGeometry {
  ScreenRect bounds;         // frame
  ScreenRect client_bounds;  // client area
  std::string title;
  bool operator==(const DesktopGeometry&) const = default;
};

json::Status read_json(json::Reader& r, DesktopPointer& out);
json::Status read_json(json::Reader& r, GnomeWindowCapture& out);
json::Status read_json(json::Reader& r, DesktopGeometry& out);

// Whole-text readers (only white space may follow the value); the error is the reader's message.
std::expected<ScreenRect, DesktopError> parse_screen_rect(std::string_view text);
std::expected<DesktopPointer, DesktopError> parse_desktop_pointer(std::string_view text);
std::expected<GnomeWindowCapture, DesktopError> parse_gnome_window_capture(std::string_view text);
std::expected<DesktopGeometry, DesktopError> parse_desktop_geometry(std::string_view text);

// --- Inspection replies ------------------------------------------------------------------------

// Members in the order id, name, role, description, path, search_pinyin, search_pinyin_initials,
// bounds (object or null), focusable; the accessible key is never written.
void write_json(json::Writer& w, const ContextElement& element);
// Members id, text, search_pinyin, search_pinyin_initials, confidence (null when not finite),
// points (four [x, y] pairs), bounds.
void write_json(json::Writer& w, const ContextText& text);
std::string_view status_text(InspectionStatus status);

// The inspection result of one context session.
struct ContextControls {
  std::string session_id;
  std::vector<ContextElement> controls;
  std::vector<ContextText> ocr_regions;
  std::optional<std::string> controls_message;
  std::optional<std::string> ocr_message;
  InspectionStatus controls_status = InspectionStatus::deferred;
  InspectionStatus ocr_status = InspectionStatus::deferred;
};

// Adds the seven members "session_id", "controls_status", "controls", "controls_message",
// "ocr_status", "ocr_regions", "ocr_message" to the object the caller opened.
void write_context_controls_members(json::Writer& w, const ContextControls& controls);
// The whole inspection reply: "kind", "status", "rows", "message" of the half asked for, then the
// seven members above, as one compact object.
std::string serialize_context_inspection(InspectionKind kind, const ContextControls& controls);

// --- The captured window ------------------------------------------------------------------------

// The window a capture showed: what the later steps use to find it again.
struct CapturedWindow {
  std::string title;
  std::optional<std::string> window_id;  // absent for a window found through the accessibility bus
  std::uint64_t pid = 0;
  ScreenRect bounds;
  bool client_area = false;  // bounds is the client rectangle (else the frame)
  bool operator==(const CapturedWindow&) const = default;
};

// The pointer and the active window when a context search started.
struct PointerContext {
  std::string title;
  std::optional<std::string> window_id;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint64_t pid = 0;
  std::optional<ScreenRect> bounds;  // absent on X11
  bool operator==(const PointerContext&) const = default;
};

// One accessible object: its application's bus name and its object path. The null reference (the
// accessibility bus's "/org/a11y/atspi/null" path, or an empty one) names nothing.
inline constexpr std::string_view kNullObjectPath = "/org/a11y/atspi/null";
struct AccessibleRef {
  std::string bus_name;
  std::string path;

  bool is_null() const { return bus_name.empty() || path.empty() || path == kNullObjectPath; }
  // Bus name, line feed, object path: the form a saved control keeps.
  std::string key() const { return bus_name + "\n" + path; }
  // The key split at its first line feed; none when there is no line feed.
  static std::optional<AccessibleRef> from_key(std::string_view key);
  bool operator==(const AccessibleRef&) const = default;
};
struct AccessibleRefHash {
  std::size_t operator()(const AccessibleRef& ref) const noexcept;
};

// --- Toolkits that report window coordinates on X11 -------------------------------------------

// GTK 4 knows no screen positions: on X11 too its accessible extents are relative to its window,
// which it reports at (0, 0). True when `extents` (the window's own, as reported) sit at the origin
// while the X server places the window (`on_screen`, its client rectangle) elsewhere, and fit in it.
bool reports_window_coordinates(const ScreenRect& extents, const ScreenRect& on_screen);
// Where such a window's (0, 0) lies on screen: `on_screen` less the toolkit's drawn shadow around
// the window, taken as even on opposite sides.
ScreenRect window_relative_placement(const ScreenRect& extents, const ScreenRect& on_screen);

// --- Names GTK 4 makes up -------------------------------------------------------------------------

// GTK 4 names a widget that has no label after its class ("GtkImage", "AdwGizmo",
// "NautilusToolbar"): no name a person could read. The class prefix of an application's own widgets
// from its accessible name ("org.gnome.Nautilus" and "nautilus" give "Nautilus").
std::string widget_class_prefix(std::string_view application_name);
// A single word of letters and digits in two or more capitalised parts that begins with the prefix
// of GTK ("Gtk"), libadwaita ("Adw") or `application_prefix` (none when empty).
bool is_widget_class_name(std::string_view name, std::string_view application_prefix);

// --- Session tests and the capture deadline ----------------------------------------------------

// XDG_SESSION_TYPE "wayland" (any case), else WAYLAND_DISPLAY set at all (also empty). Read afresh
// on every call.
bool wayland_session_active();
inline bool is_wayland_environment() { return wayland_session_active(); }
// XDG_CURRENT_DESKTOP has an entry (split at ":" and ";", trimmed) equal to "gnome" in any case.
bool is_gnome_session();

using CaptureDeadline = std::chrono::steady_clock::time_point;
inline constexpr std::string_view kCaptureDeadlinePassed =
    "The Linux window capture exceeded its 20 second deadline.";
// The time left until `deadline`, at most `cap`; the text above once no time is left.
std::expected<std::chrono::steady_clock::duration, DesktopError> time_left_capped(
    CaptureDeadline deadline, std::chrono::steady_clock::duration cap,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace vandrelle::desktop
