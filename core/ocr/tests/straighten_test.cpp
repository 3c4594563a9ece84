// Levelling pictures of pages: the angle of the lines whatever it is (a few degrees, a quarter
// turn, 45), lines told from the columns of repeated lines, nothing to level on a blank page, and
// turns that map every pixel back to where it came from.

#include "core/ocr/straighten.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ocr/tests/render.hpp"

namespace vandrelle::ocr {
namespace {

using testing::Page;
using testing::render_lines;

// The difference of two line angles, which repeat every half turn.
double line_angle_difference(double a, double b) {
  const double d = std::fmod(std::abs(a - b), 180.0);
  return std::min(d, 180.0 - d);
}

Skew skew_of(const RgbImage& image) {
  std::uint32_t scale = 1;
  return find_skew(grey_for_analysis(image, 2600, scale));
}

TEST(StraightenTest, FindsTheAngleOfTheLines) {
  const std::vector<std::string> text = {"Grüße aus Köln, café crème", "The quarterly report was approved",
                                         "Zażółć gęślą jaźń, Łódź", "invoice 4711 payable within 30 days"};
  for (const double angle : {0.0, 3.0, -7.5, 12.0, 20.0, -33.0, 45.0, 60.0, 90.0, 135.0, 180.0}) {
    Page page{.width = 900, .height = 360, .font_px = 30};
    page.angle_degrees = angle;
    const Skew skew = skew_of(render_lines(text, page));
    EXPECT_LE(line_angle_difference(skew.degrees, angle), 0.5) << angle << " gave " << skew.degrees;
    EXPECT_GT(skew.strength, 1.5) << angle;
  }
}

// Lines that repeat each other stack their letters in columns as sharp as the lines; the lines are
// the direction in which letters have their nearest neighbours.
TEST(StraightenTest, RepeatedLinesAreNotTakenForColumns) {
  std::vector<std::string> ledger;
  for (int i = 0; i < 24; ++i)
    ledger.push_back("Ledger entry " + std::to_string(1000 + i) + " settled in full");
  for (const double angle : {0.0, 8.0, 90.0}) {
    Page page{.width = 1000, .height = 1300, .font_px = 28, .line_spacing = 1.7};
    page.angle_degrees = angle;
    const Skew skew = skew_of(render_lines(ledger, page));
    EXPECT_LE(line_angle_difference(skew.degrees, angle), 0.5) << angle << " gave " << skew.degrees;
  }
}

TEST(StraightenTest, ABlankPageHasNothingToLevel) {
  const Skew skew = skew_of(render_lines({}, {}));
  EXPECT_EQ(skew.degrees, 0);
  EXPECT_LT(skew.strength, 1.5);
}

// A turn keeps every pixel whole on its canvas, and maps each of the canvas's points back to the
// picture's: a quarter turn moves pixels exactly, any other turn by a rotation about the centres.
TEST(StraightenTest, TurnsMapPointsBackToThePicture) {
  RgbImage image;
  image.width = 5;
  image.height = 3;
  image.pixels.resize(5 * 3 * 3);
  for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<std::uint8_t>(i * 5);
  Affine back;
  const RgbImage quarter = turn(image, 90, back);
  ASSERT_EQ(quarter.width, 3u);
  ASSERT_EQ(quarter.height, 5u);
  for (std::uint32_t y = 0; y < quarter.height; ++y)
    for (std::uint32_t x = 0; x < quarter.width; ++x) {
      // Clockwise: the picture's left column becomes the top row, read from the bottom up.
      const Point p = back.apply({static_cast<float>(x), static_cast<float>(y)});
      EXPECT_FLOAT_EQ(p.x, static_cast<float>(y));
      EXPECT_FLOAT_EQ(p.y, static_cast<float>(2 - x));
      for (int c = 0; c < 3; ++c) EXPECT_EQ(quarter.at(x, y)[c], image.at(y, 2 - x)[c]);
    }
  const RgbImage half = turn(image, 180, back);
  EXPECT_EQ(half.at(0, 0)[0], image.at(4, 2)[0]);

  const RgbImage tilted = turn(image, -30, back);
  EXPECT_EQ(tilted.width,
            static_cast<std::uint32_t>(std::ceil(5 * std::cos(M_PI / 6) + 3 * std::sin(M_PI / 6))));
  // The centres meet, and a step along the turned x axis is a step of the same length in the picture.
  const Point centre = back.apply({(tilted.width - 1) / 2.0F, (tilted.height - 1) / 2.0F});
  EXPECT_NEAR(centre.x, 2.0, 1e-4);
  EXPECT_NEAR(centre.y, 1.0, 1e-4);
  const Point a = back.apply({0, 0}), b = back.apply({1, 0});
  EXPECT_NEAR(std::hypot(b.x - a.x, b.y - a.y), 1.0, 1e-5);
  EXPECT_NEAR(std::atan2(b.y - a.y, b.x - a.x) * 180 / M_PI, 30.0, 1e-4);
}

}  // namespace
}  // namespace vandrelle::ocr
