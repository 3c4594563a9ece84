// The X server's view of the active window and the pointer: _NET_ACTIVE_WINDOW of the root window
// with _NET_WM_PID and _NET_WM_NAME, QueryPointer, and a window's place on the screen through
// GetWindowAttributes, GetGeometry and TranslateCoordinates. Each call opens its own connection to
// the display named by DISPLAY and closes it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/core/desktop_error.hpp"
#include "desktop/core/highlight_geometry.hpp"

namespace vandrelle::desktop::capture {

struct X11ActiveWindow {
  std::string title;
  std::string window_id;  // decimal
  std::uint64_t pid = 0;  // 0 when the window has no _NET_WM_PID
  double x = 0, y = 0, width = 0, height = 0;
  // _NET_FRAME_EXTENTS left, right, top, bottom: the window manager's decoration around it.
  std::array<std::uint32_t, 4> frame{};
};

// Nothing without a display or an active window.
std::optional<X11ActiveWindow> query_x11_active_window();

struct X11Pointer {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// Nothing without a display, on a request error or when the pointer is on another screen.
std::optional<X11Pointer> query_x11_pointer();

// An unsigned 32-bit decimal: an optional leading "+", then digits only, no overflow.
std::optional<std::uint32_t> parse_x11_window_id(std::string_view text);

// The window's rectangle on the screen now (origin translated to its root). Failure texts:
// "The original X11 window id is unavailable", "The original window is not on screen", or the X
// client's error.
std::expected<ScreenRect, DesktopError> locate_x11_window(std::optional<std::string_view> window_id);

}  // namespace vandrelle::desktop::capture
