// The geometry of the on-screen highlight: the orange frame around a rectangle is cut into pieces,
// one set per monitor, each edge as thick as the monitor's scale asks and clipped to the monitor.
#pragma once

#include <cstdint>
#include <vector>

namespace vandrelle::desktop {

// In global desktop pixels (root-window coordinates on X11).
struct ScreenRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;

  bool operator==(const ScreenRect&) const = default;
};

struct HighlightMonitor {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  double scale = 1.0;  // 1.0 .. 2.5
};

// width_px * 25.4 / width_mm / 96 limited to 1.0 .. 2.5; 1.0 for 0 mm.
double monitor_scale(std::int64_t width_px, std::int64_t width_mm);
// round(3 * scale), halves away from zero, at least 2.
int frame_thickness(double scale);

// The frame's pieces: for each monitor in order, the top, bottom, left and right edges clipped to
// it (empty pieces dropped). Sums saturate at the 32-bit limits.
std::vector<ScreenRect> frame_pieces(const ScreenRect& rect, const std::vector<HighlightMonitor>& monitors);

}  // namespace vandrelle::desktop
