#include "desktop/core/highlight_geometry.hpp"

#include <gtest/gtest.h>

namespace vandrelle::desktop {
namespace {

TEST(HighlightGeometryTest, ScaleAndThickness) {
  EXPECT_NEAR(monitor_scale(2560, 344), 1.969, 0.001);
  EXPECT_EQ(frame_thickness(monitor_scale(2560, 344)), 6);
  EXPECT_EQ(frame_thickness(1.5), 5);  // 4.5 rounds away from zero
  EXPECT_EQ(frame_thickness(2.5), 8);
  EXPECT_EQ(monitor_scale(1920, 0), 1.0);
  EXPECT_EQ(frame_thickness(monitor_scale(1920, 0)), 3);
  EXPECT_EQ(monitor_scale(800, 10000), 1.0);
  EXPECT_EQ(monitor_scale(8000, 10), 2.5);
}

TEST(HighlightGeometryTest, PiecesPerMonitor) {
  // Two side-by-side monitors with scales 1.0 and 2.0: six pieces.
  const std::vector<HighlightMonitor> monitors = {{0, 0, 1000, 800, 1.0}, {1000, 0, 1000, 800, 2.0}};
  const auto pieces = frame_pieces({900, 100, 200, 100}, monitors);
  const std::vector<ScreenRect> expected = {
      {900, 100, 100, 3},  {900, 197, 100, 3},  {900, 100, 3, 100},   // first monitor: top, bottom, left
      {1000, 100, 100, 6}, {1000, 194, 100, 6}, {1094, 100, 6, 100},  // second: top, bottom, right
  };
  EXPECT_EQ(pieces, expected);
  EXPECT_TRUE(frame_pieces({5000, 5000, 10, 10}, monitors).empty());
  // Saturation: no overflow at the 32-bit edge.
  const auto far = frame_pieces({2147483600, 0, 100, 10}, {{2147483000, 0, 2000, 100, 1.0}});
  ASSERT_FALSE(far.empty());
  EXPECT_EQ(far[0].x, 2147483600);
}

}  // namespace
}  // namespace vandrelle::desktop
