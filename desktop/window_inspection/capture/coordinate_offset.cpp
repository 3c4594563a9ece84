#include "desktop/window_inspection/capture/coordinate_offset.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "desktop/core/desktop_error.hpp"
#include "desktop/core/desktop_log.hpp"

namespace vandrelle::desktop::capture {

namespace {

bool same_size(const ScreenRect& a, const ScreenRect& b) {
  return std::abs(std::int64_t{a.width} - b.width) <= 2 && std::abs(std::int64_t{a.height} - b.height) <= 2;
}

}  // namespace

std::expected<CoordinateOffset, DesktopError> accessibility_offset(const DesktopGeometry& geometry,
                                                                   const ScreenRect& extents) {
  const ScreenRect* reference = nullptr;
  if (same_size(geometry.client_bounds, extents))
    reference = &geometry.client_bounds;
  else if (same_size(geometry.bounds, extents))
    reference = &geometry.bounds;
  if (!reference)
    return desktop_failure(DesktopError::Kind::not_found,
                           std::string("Window coordinates changed during location; try again"));
  return CoordinateOffset{saturating_sub(reference->x, extents.x), saturating_sub(reference->y, extents.y)};
}

CoordinateOffset resolve_coordinate_offset(
    const CapturedWindow& window, const std::optional<ScreenRect>& reported,
    const std::function<std::expected<DesktopGeometry, DesktopError>(const CapturedWindow&)>& locate) {
  const ScreenRect& w = window.bounds;
  CoordinateOffset offset;
  if (reported && is_wayland_environment()) {
    const ScreenRect& r = *reported;
    std::optional<CoordinateOffset> found;
    if (same_size(r, w)) {
      found = CoordinateOffset{saturating_sub(w.x, r.x), saturating_sub(w.y, r.y)};
    } else if (is_gnome_session() && locate) {
      if (auto geometry = locate(window))
        if (auto o = accessibility_offset(*geometry, r)) found = *o;
    }
    if (!found) {
      // The width difference split between both sides, the whole height difference at the top
      // (the title bar).
      const std::int64_t dw = std::int64_t{w.width} - r.width;
      const std::int64_t dh = std::int64_t{w.height} - r.height;
      found = CoordinateOffset{saturate_i32(std::int64_t{w.x} + dw / 2 - r.x),
                               saturate_i32(std::int64_t{w.y} + dh - r.y)};
    }
    offset = *found;
  } else if (reported && reports_window_coordinates(*reported, w)) {
    // GTK 4 on X11 reports window coordinates too; the X server's rectangle adds only its shadow.
    const ScreenRect placed = window_relative_placement(*reported, w);
    offset = CoordinateOffset{placed.x, placed.y};
  }
  desktop_log(
      fmt::format("[CTX-INSPECT] controls platform=linux reported_window={} captured_client={} "
                  "coordinate_offset=({}, {})",
                  reported ? "Some(" + debug_form(*reported) + ")" : std::string("None"), debug_form(w),
                  offset.dx, offset.dy));
  return offset;
}

}  // namespace vandrelle::desktop::capture
