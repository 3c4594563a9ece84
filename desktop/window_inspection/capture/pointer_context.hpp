// Where the pointer was and which window was active when a context search started: through the
// GNOME window bridge, the KWin pointer script, or the X server. And finding the captured window
// again later (its frame and client rectangles now), through the same three routes.
//
// Blocking; each D-Bus call opens a private session-bus connection with a 350 ms call time-out.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/core/desktop_error.hpp"
#include "desktop/window_inspection/records.hpp"

namespace vandrelle::desktop::capture {

// A DesktopPointer text accepted only with version 1 and a pid other than 0.
std::optional<PointerContext> parse_pointer_context(std::string_view text);

std::optional<PointerContext> capture_pointer_context();

// "Current window coordinates unavailable; …" outside GNOME, else which step of installing the
// GNOME Shell window bridge is missing.
std::string window_bridge_unavailable_message();

// The captured window's geometry now, or a text for the user.
std::expected<DesktopGeometry, DesktopError> locate_window(const CapturedWindow& window);
// The located frame.
std::expected<ScreenRect, DesktopError> window_frame_bounds(const CapturedWindow& window);
// A rectangle of the capture's snapshot moved with the window, refused when the window was resized.
std::expected<ScreenRect, DesktopError> relocate_snapshot_rect(const CapturedWindow& window,
                                                               const ScreenRect& rect);

}  // namespace vandrelle::desktop::capture
