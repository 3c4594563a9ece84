/*
 * Checks the window inspection helpers on literal values alone: role naming, hit testing, origin
 * calibration and container selection. The calibration cases run in sequence on one geometry that
 * is edited between calls, so their order matters. The container case pairs an ordered list with
 * an unordered table, which shows that the result's order comes from the list.
 */
#include "desktop/window_inspection/scopes.hpp"

#include <gtest/gtest.h>

namespace vandrelle::desktop::atspi {
namespace {

TEST(ScopeRoles, NamesAndScopeVocabulary) {
  struct Case {
    std::uint32_t role;
    const char* name;
    const char* scope;
  };
  // Several roles may share one scope: 31, 98 and 121 all give "list". The number 500 exercises
  // the fallback to "unknown".
  const Case cases[] = {
      {31, "list", "list"},
      {98, "list box", "list"},
      {121, "description list", "list"},
      {55, "table", "table"},
      {66, "tree table", "table"},
      {65, "tree", "tree"},
      {32, "list item", "ListItem"},
      {49, "scroll pane", "scroll_area"},
      {91, "tree item", "TreeItem"},
      {90, "table row", "TableRow"},
      {0, "invalid", "Invalid"},
      {129, "push button menu", "PushButtonMenu"},
      {43, "button", "button"},
      {500, "unknown", "Unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(role_name(c.role), c.name) << c.role;
    EXPECT_EQ(scope_role(c.role), c.scope) << c.role;
  }
}

TEST(ScopeGeometry, HitTestEdgesIncludeLeftTopAndExcludeRightBottom) {
  const ScreenRect r{10, 20, 30, 40};
  struct Case {
    std::int32_t x, y;
    bool inside;
  };
  // The right edge is 10 + 30 = 40 and the bottom is 20 + 40 = 60, so (39, 59) is the last point
  // inside.
  for (const auto& c : {Case{10, 20, true}, Case{39, 59, true}, Case{40, 20, false}, Case{10, 60, false},
                        Case{9, 20, false}, Case{10, 19, false}}) {
    EXPECT_EQ(rect_contains(r, {}, c.x, c.y), c.inside) << c.x << "," << c.y;
  }
  // The origin moves the rectangle; a rectangle at the largest coordinate does not wrap.
  EXPECT_TRUE(rect_contains(r, {100, 0}, 110, 20));
  EXPECT_FALSE(rect_contains(r, {100, 0}, 10, 20));
  EXPECT_TRUE(rect_contains({2147483640, 0, 100, 10}, {}, 2147483647, 5));
}

TEST(ScopeGeometry, CalibrationTakesTheRectangleWithinTwoPixels) {
  const ScreenRect extents{0, 0, 800, 600};
  DesktopGeometry g{{90, 40, 810, 640}, {100, 70, 802, 598}, "w"};
  auto taken = origin_from_geometry(g, extents);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->first, (WindowOrigin{100, 70}));
  // Position comes from the client rectangle, but size stays that of the extents, 800x600 rather
  // than 802x598.
  EXPECT_EQ(taken->second, (ScreenRect{100, 70, 800, 600}));

  // A width of 803 is three over 800, one past the tolerance.
  g.client_bounds = {100, 70, 803, 600};  // refused; the frame is tried and also refused
  auto refused = origin_from_geometry(g, extents);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Window coordinates changed during location; try again");

  g.bounds = {90, 40, 799, 601};  // the frame fits
  auto frame = origin_from_geometry(g, ScreenRect{5, 5, 800, 600});
  ASSERT_TRUE(frame);
  // The extents start at (5, 5), so the origin is 90 - 5 = 85 and 40 - 5 = 35.
  EXPECT_EQ(frame->first, (WindowOrigin{85, 35}));

  // Saturating differences.
  auto far = origin_from_geometry({{}, {2147483647, 0, 800, 600}, ""}, ScreenRect{-10, 0, 800, 600});
  ASSERT_TRUE(far);
  // 2147483647 - (-10) exceeds 32 bits, so the result stays at the maximum.
  EXPECT_EQ(far->first.dx, 2147483647);
}

TEST(ScopeContainers, FirstEightInListOrder) {
  std::unordered_map<AccessibleRef, ScopeNode, AccessibleRefHash> table;
  std::vector<AccessibleRef> list;
  for (int i = 0; i < 12; ++i) {
    AccessibleRef r{":1.1", "/n/" + std::to_string(i)};
    ScopeNode n;
    n.container = i != 2;  // eleven containers, one plain node
    table[r] = n;
    list.push_back(r);
  }
  auto kept = first_container_nodes(list, table, 8);
  ASSERT_EQ(kept.size(), 8u);
  EXPECT_EQ(kept.front(), list[0]);
  EXPECT_EQ(kept[2], list[3]);
  // Skipping index 2 leaves 0, 1 and 3 to 8, which fills the limit of eight.
  EXPECT_EQ(kept.back(), list[8]);
  for (auto& [r, n] : table) n.container = false;
  EXPECT_TRUE(first_container_nodes(list, table, 8).empty());
}

}  // namespace
}  // namespace vandrelle::desktop::atspi
