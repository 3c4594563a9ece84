#include "desktop/core/highlight_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vandrelle::desktop {

namespace {

std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  const std::int64_t sum = static_cast<std::int64_t>(a) + b;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

double monitor_scale(std::int64_t width_px, std::int64_t width_mm) {
  if (width_mm == 0) return 1.0;
  return std::clamp(static_cast<double>(width_px) * 25.4 / static_cast<double>(width_mm) / 96.0, 1.0, 2.5);
}

int frame_thickness(double scale) { return std::max(2, static_cast<int>(std::lround(3.0 * scale))); }

std::vector<ScreenRect> frame_pieces(const ScreenRect& r, const std::vector<HighlightMonitor>& monitors) {
  std::vector<ScreenRect> pieces;
  for (const HighlightMonitor& m : monitors) {
    const int t = frame_thickness(m.scale);
    const ScreenRect edges[] = {
        {r.x, r.y, r.width, t},
        {r.x, saturating_add(r.y, r.height - t), r.width, t},
        {r.x, r.y, t, r.height},
        {saturating_add(r.x, r.width - t), r.y, t, r.height},
    };
    for (const ScreenRect& e : edges) {
      const std::int32_t left = std::max(e.x, m.x);
      const std::int32_t right = std::min(saturating_add(e.x, e.width), saturating_add(m.x, m.width));
      const std::int32_t top = std::max(e.y, m.y);
      const std::int32_t bottom = std::min(saturating_add(e.y, e.height), saturating_add(m.y, m.height));
      if (right <= left || bottom <= top) continue;
      pieces.push_back({left, top, right - left, bottom - top});
    }
  }
  return pieces;
}

}  // namespace vandrelle::desktop
