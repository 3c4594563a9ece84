#include "desktop/core/context_window_placement.hpp"

#include <gtest/gtest.h>

namespace vandrelle::desktop {
namespace {

bool overlaps(const ScreenRect& a, const ScreenRect& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}
bool inside(const ScreenRect& r, const ScreenRect& work) {
  return r.x >= work.x && r.y >= work.y && r.x + r.width <= work.x + work.width &&
         r.y + r.height <= work.y + work.height;
}

// The context window goes where the dialog stays visible: beside it on the first side with room,
// narrowed when only that lets it fit, and inside the work area always.
TEST(ContextWindowPlacement, BesideTheDialogNeverOverIt) {
  const ScreenRect work{0, 30, 1600, 970};  // a panel on top
  const ContextWindowSize full{560, 720, 300, 600};
  struct Case {
    const char* label;
    ScreenRect dialog;
    ScreenRect placed;
  };
  for (const Case& c : {
           Case{"room on the right", {100, 100, 800, 600}, {912, 100, 560, 720}},
           Case{"no room on the right", {900, 200, 650, 500}, {328, 200, 560, 720}},
           Case{"top kept inside the work area", {1000, 600, 500, 300}, {428, 280, 560, 720}},
           Case{"only narrowed on the right", {0, 100, 1200, 800}, {1212, 100, 388, 720}},
           Case{"above when the sides are full", {0, 780, 1600, 200}, {0, 48, 560, 720}},
       }) {
    SCOPED_TRACE(c.label);
    const ScreenRect placed = place_beside(c.dialog, work, full);
    EXPECT_EQ(placed, c.placed);
    EXPECT_FALSE(overlaps(placed, c.dialog));
    EXPECT_TRUE(inside(placed, work));
  }
  // No side holds even the minimum: the minimum width at the edge with the most room, so that
  // most of the dialog stays in view.
  EXPECT_EQ(place_beside({252, 96, 1096, 822}, {0, 0, 1600, 1000}, full), (ScreenRect{1300, 96, 300, 720}));
  const ScreenRect maximized{0, 30, 1600, 970};
  const ScreenRect placed = place_beside(maximized, work, full);
  EXPECT_TRUE(inside(placed, work));
  EXPECT_EQ(placed.width, 300);
  // A window larger than the work area is cut down to it.
  EXPECT_TRUE(
      inside(place_beside({0, 0, 100, 100}, {0, 0, 800, 600}, {1240, 820, 1010, 650}), {0, 0, 800, 600}));
}

}  // namespace
}  // namespace vandrelle::desktop
