// How the captured window's accessibility rectangles become screen rectangles: one offset (dx, dy)
// per inspection, worked out from the window's reported extents and the captured bounds. On X11
// the extents are screen coordinates already; on Wayland they are window coordinates.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "desktop/core/desktop_error.hpp"
#include "desktop/window_inspection/records.hpp"

namespace vandrelle::desktop::capture {

struct CoordinateOffset {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  bool operator==(const CoordinateOffset&) const = default;
};

// The located client area's origin when its size matches the extents within 2 pixels, else the
// frame's when that matches, minus the extents' origin.
std::expected<CoordinateOffset, DesktopError> accessibility_offset(const DesktopGeometry& geometry,
                                                                   const ScreenRect& extents);

// The offset for a window whose accessible node reported `reported` (absent when it could not be
// read). `locate` finds the window again; it is asked only on GNOME when the sizes differ. Logs
// "[CTX-INSPECT] controls platform=linux reported_window=… captured_client=… coordinate_offset=…".
CoordinateOffset resolve_coordinate_offset(
    const CapturedWindow& window, const std::optional<ScreenRect>& reported,
    const std::function<std::expected<DesktopGeometry, DesktopError>(const CapturedWindow&)>& locate);

}  // namespace vandrelle::desktop::capture
