#include "desktop/core/context_window_placement.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace vandrelle::desktop {

namespace {

using std::int64_t;

std::int32_t clamp32(int64_t v, int64_t lo, int64_t hi) {
  return static_cast<std::int32_t>(std::clamp(v, lo, std::max(lo, hi)));
}

int64_t overlap(const ScreenRect& a, const ScreenRect& b) {
  const int64_t w = std::min<int64_t>(int64_t{a.x} + a.width, int64_t{b.x} + b.width) - std::max(a.x, b.x);
  const int64_t h = std::min<int64_t>(int64_t{a.y} + a.height, int64_t{b.y} + b.height) - std::max(a.y, b.y);
  return w > 0 && h > 0 ? w * h : 0;
}

enum class Side { right, left, below, above };

struct Room {
  Side side;
  int64_t room;  // along the axis the side grows in
};

}  // namespace

ScreenRect place_beside(const ScreenRect& target, const ScreenRect& work, const ContextWindowSize& size,
                        std::int32_t gap) {
  const int64_t wx = work.x, wy = work.y, wr = int64_t{work.x} + work.width,
                wb = int64_t{work.y} + work.height;
  const int64_t tx = target.x, ty = target.y, tr = int64_t{target.x} + target.width,
                tb = int64_t{target.y} + target.height;
  const int64_t width = std::min<int64_t>(size.width, work.width);
  const int64_t height = std::min<int64_t>(size.height, work.height);
  const int64_t min_width = std::min<int64_t>(std::max(size.min_width, 1), width);
  const int64_t min_height = std::min<int64_t>(std::max(size.min_height, 1), height);

  const std::array<Room, 4> rooms{Room{Side::right, wr - tr - gap}, Room{Side::left, tx - gap - wx},
                                  Room{Side::below, wb - tb - gap}, Room{Side::above, ty - gap - wy}};
  const auto horizontal = [](Side s) { return s == Side::right || s == Side::left; };
  const auto rect_for = [&](Side side, int64_t w, int64_t h) {
    ScreenRect r;
    r.width = static_cast<std::int32_t>(w);
    r.height = static_cast<std::int32_t>(h);
    if (horizontal(side)) {
      r.x = static_cast<std::int32_t>(side == Side::right ? tr + gap : tx - gap - w);
      r.y = clamp32(ty, wy, wb - h);
    } else {
      r.y = static_cast<std::int32_t>(side == Side::below ? tb + gap : ty - gap - h);
      r.x = clamp32(tx, wx, wr - w);
    }
    return r;
  };
  // The whole window on the first side with room for it.
  for (const Room& r : rooms)
    if (r.room >= (horizontal(r.side) ? width : height)) return rect_for(r.side, width, height);
  // Else narrowed (or lowered) on the side with the most room that still holds its minimum.
  const Room* best = nullptr;
  for (const Room& r : rooms)
    if (r.room >= (horizontal(r.side) ? min_width : min_height) && (!best || r.room > best->room)) best = &r;
  if (best)
    return horizontal(best->side) ? rect_for(best->side, best->room, height)
                                  : rect_for(best->side, width, best->room);
  // No side holds even its minimum: at its minimum, flush against the work area's edge on the side
  // with the most room, where it covers the least of the target.
  ScreenRect chosen{};
  int64_t least = -1;
  for (const Room& r : rooms) {
    const bool across = horizontal(r.side);
    const int64_t w = across ? min_width : width, h = across ? height : min_height;
    ScreenRect c = rect_for(r.side, w, h);
    if (r.side == Side::right) c.x = static_cast<std::int32_t>(wr - w);
    if (r.side == Side::left) c.x = static_cast<std::int32_t>(wx);
    if (r.side == Side::below) c.y = static_cast<std::int32_t>(wb - h);
    if (r.side == Side::above) c.y = static_cast<std::int32_t>(wy);
    const int64_t o = overlap(c, target);
    if (least < 0 || o < least) {
      least = o;
      chosen = c;
    }
  }
  return chosen;
}

}  // namespace vandrelle::desktop
