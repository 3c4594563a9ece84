// The engine's geometry and settings, case by case: box padding and corner order, result assembly,
// strip straightening, the detection shrink, the pool's variables, and the error texts.

#include "core/ocr/engine.hpp"

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ocr/ocr.hpp"

namespace vandrelle::ocr {
namespace {

TextBox rect_box(std::int32_t l, std::int32_t t, std::uint32_t w, std::uint32_t h) {
  TextBox b;
  b.left = l;
  b.top = t;
  b.width = w;
  b.height = h;
  return b;
}

TextBox quad_box(std::array<Point, 4> q) {
  TextBox b;
  b.quad = q;
  b.has_quad = true;
  return b;
}

TEST(OcrErrorTest, MessagesCarryTheirPrefixes) {
  struct Case {
    std::string message, expected;
  } cases[] = {
      {OcrError::inference(InferenceError::invalid_parameter("Model data is empty")).message(),
       "MNN inference error: Invalid parameter: Model data is empty"},
      {OcrError::inference(InferenceError::runtime("Dynamic inference failed")).message(),
       "MNN inference error: Runtime error: Dynamic inference failed"},
      {OcrError::inference(InferenceError::model_load("Engine creation failed")).message(),
       "MNN inference error: Model loading failed: Engine creation failed"},
      {OcrError::inference(InferenceError::backend_unavailable("vulkan")).message(),
       "MNN inference error: Backend unavailable: vulkan"},
      {OcrError::invalid_parameter("x").message(), "Invalid parameter: x"},
      {OcrError::preprocess("x").message(), "Preprocessing error: x"},
      {OcrError::postprocess("x").message(), "Postprocessing error: x"},
      {OcrError::charset("Charset too small").message(), "Charset parsing error: Charset too small"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.message, c.expected);
}

TEST(OcrEngineTest, RefusesDataItCannotRunOn) {
  const std::vector<std::uint8_t> garbage(1000, 0x5A);
  struct Case {
    const char* what;
    std::vector<LanguageData> languages;
    std::uint8_t backend;
    std::string expected;
  } cases[] = {
      {"no language", {}, 0, "Charset parsing error: Charset too small"},
      {"empty data",
       {LanguageData{"empty_lang", {}}},
       0,
       "MNN inference error: Invalid parameter: Model data is empty"},
      {"vulkan", embedded_languages(), 4, "MNN inference error: Backend unavailable: vulkan"},
      {"coreml", embedded_languages(), 6, "MNN inference error: Backend unavailable: coreml"},
      {"not language data",
       {LanguageData{"garbage_lang", garbage}},
       0,
       "MNN inference error: Model loading failed: Engine creation failed"},
  };
  for (const auto& c : cases) {
    OcrEngineConfig config;
    config.session_backend = c.backend;
    auto engine = OcrEngine::from_bytes(c.languages, config);
    ASSERT_FALSE(engine) << c.what;
    EXPECT_EQ(engine.error().message(), c.expected) << c.what;
  }
}

// A screen is read with the scripts of the desktop's language first; the desktop's language is the
// first of the variables set that the desktop's programs read.
TEST(ScreenLanguagesTest, DesktopLanguageLeads) {
  const auto names = [](std::string_view locale) {
    std::string out;
    for (const LanguageData& l : screen_languages(locale)) out += std::string(l.name) + " ";
    return out;
  };
  for (const char* chinese : {"zh", "zh_CN.UTF-8", "zh_TW", "zh-Hans"})
    EXPECT_EQ(names(chinese), "chi_sim Latin ") << chinese;
  for (const char* other : {"", "C", "en_US.UTF-8", "de_DE", "zhx", "fr"})
    EXPECT_EQ(names(other), "Latin chi_sim ") << other;
  // Pictures of pages: Latin, Chinese and the data that tells which way up a page reads.
  std::string pictures;
  for (const LanguageData& l : embedded_languages()) pictures += std::string(l.name) + " ";
  EXPECT_EQ(pictures, "Latin chi_sim osd ");

  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) ::unsetenv(name);
  EXPECT_EQ(desktop_locale(), "");
  ::setenv("LANG", "de_DE.UTF-8", 1);
  EXPECT_EQ(desktop_locale(), "de_DE.UTF-8");
  ::setenv("LC_MESSAGES", "fr_FR", 1);
  EXPECT_EQ(desktop_locale(), "fr_FR");
  ::setenv("LANGUAGE", "zh_CN:en", 1);
  EXPECT_EQ(desktop_locale(), "zh_CN");
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) ::unsetenv(name);
}

TEST(OcrEngineTest, DefaultsAndDetectionOptions) {
  const OcrEngineConfig config;
  EXPECT_EQ(config.det.max_side_len, 960u);
  EXPECT_EQ(config.det.min_box_area, 16u);
  EXPECT_EQ(config.det.box_padding, 5u);
  EXPECT_EQ(config.rec.target_height, 48u);
  EXPECT_EQ(config.rec.batch_size, 8u);
  EXPECT_FLOAT_EQ(config.min_confidence, 0.5F);
  EXPECT_EQ(config.session_threads, 4u);
  DetOptions det;
  det.max_side_len = 1280;
  const OcrEngineConfig changed = config.with_det_options(det);
  EXPECT_EQ(changed.det.max_side_len, 1280u);
  EXPECT_EQ(changed.rec.target_height, 48u);
}

TEST(PadTextBoxTest, RectanglesAndQuadsGrowAndStopAtTheBorder) {
  // Inside: grows by p on every side.
  TextBox b = pad_text_box(rect_box(10, 20, 30, 5), 5, 100, 100);
  EXPECT_EQ(std::tie(b.left, b.top, b.width, b.height), std::make_tuple(5, 15, 40u, 15u));
  // Touching the border: stops at 0 and at W, H.
  b = pad_text_box(rect_box(2, 1, 96, 98), 5, 100, 100);
  EXPECT_EQ(std::tie(b.left, b.top, b.width, b.height), std::make_tuple(0, 0, 100u, 100u));
  // Outside the picture: width and height fall back to 1.
  b = pad_text_box(rect_box(200, 200, 5, 5), 5, 100, 100);
  EXPECT_EQ(std::tie(b.width, b.height), std::make_tuple(1u, 1u));
  // Quad corners move outwards by p along the line from the centre, clamped at W-1, H-1.
  b = pad_text_box(quad_box({Point{10, 10}, Point{98, 10}, Point{98, 20}, Point{10, 20}}), 5, 100, 100);
  EXPECT_FLOAT_EQ(b.quad[1].x, 99.0F);
  EXPECT_LT(b.quad[0].x, 10.0F);
  EXPECT_LT(b.quad[0].y, 10.0F);
  // p = 0 keeps the quad exactly, corners in the order they came.
  const std::array<Point, 4> odd{Point{5, 5}, Point{1, 1}, Point{9, 1}, Point{9, 9}};
  b = pad_text_box(quad_box(odd), 0, 100, 100);
  EXPECT_EQ(b.quad[0].x, 5.0F);
  // A corner on the centre stays; the others move.
  b = pad_text_box(quad_box({Point{10, 10}, Point{0, 0}, Point{20, 0}, Point{10, 30}}), 2, 100, 100);
  // (10, 10) is the centre and stays; (0, 0) would leave the picture and is clamped; (20, 0) moves
  // right along its diagonal; (10, 30) moves straight down. By the corner order the centre corner
  // then fills no role.
  EXPECT_EQ(std::make_tuple(b.quad[0].x, b.quad[0].y), std::make_tuple(0.F, 0.F));
  EXPECT_NEAR(b.quad[1].x, 20.0F + 2.0F / std::sqrt(2.0F), 1e-4);
  EXPECT_EQ(std::make_tuple(b.quad[2].x, b.quad[2].y), std::make_tuple(10.F, 32.F));
}

TEST(OrderQuadCornersTest, RolesAndTies) {
  auto q = order_quad_corners({Point{10, 20}, Point{0, 0}, Point{10, 0}, Point{0, 20}});
  EXPECT_EQ(std::make_tuple(q[0].x, q[0].y, q[1].x, q[1].y, q[2].x, q[2].y, q[3].x, q[3].y),
            std::make_tuple(0.F, 0.F, 10.F, 0.F, 10.F, 20.F, 0.F, 20.F));
  // A diamond: (5,0) and (0,5) share x + y; the earlier one becomes top-left.
  q = order_quad_corners({Point{5, 0}, Point{10, 5}, Point{5, 10}, Point{0, 5}});
  EXPECT_EQ(std::make_tuple(q[0].x, q[0].y), std::make_tuple(5.F, 0.F));
}

TEST(AssembleResultsTest, KeepsOrderAndDropsWeakOrEmptyLines) {
  const std::vector<TextBox> boxes{rect_box(0, 0, 1, 1), rect_box(1, 0, 1, 1), rect_box(2, 0, 1, 1),
                                   rect_box(3, 0, 1, 1)};
  const std::vector<LineText> texts{{"a", 0.5F}, {"", 0.9F}, {"c", 0.4999F}, {"d", 0.9F}};
  const auto results = assemble_results(boxes, texts, 0.5F);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].text, "a");
  EXPECT_EQ(results[1].text, "d");
  EXPECT_EQ(results[1].box.left, 3);
  // The walk stops at the shorter list.
  EXPECT_EQ(assemble_results(boxes, {{"x", 1.0F}}, 0.5F).size(), 1u);
}

RgbImage filled(std::uint32_t w, std::uint32_t h, std::uint8_t v) {
  RgbImage image;
  image.width = w;
  image.height = h;
  image.pixels.assign(static_cast<std::size_t>(w) * h * 3, v);
  return image;
}

TEST(RenderRegionTest, StripWidthsFollowTheAspect) {
  const RgbImage image = filled(2000, 1000, 0);
  struct Case {
    TextBox box;
    std::uint32_t width;
  } cases[] = {
      {rect_box(0, 0, 100, 20), 240},                                             // 100 / 20 * 48
      {rect_box(0, 0, 10, 400), 2},                                               // at least 2
      {quad_box({Point{0, 0}, Point{99, 0}, Point{99, 19}, Point{0, 19}}), 250},  // 99 / 19 * 48 = 250.1
      {rect_box(0, 0, 1999, 3), kMaxStripWidth},                                  // capped
  };
  for (const auto& c : cases) {
    auto strip = render_region(image, c.box, 48);
    ASSERT_TRUE(strip) << strip.error().message();
    EXPECT_EQ(strip->width, c.width);
    EXPECT_EQ(strip->height, 48u);
  }
  EXPECT_EQ(render_region(image, rect_box(0, 0, 10, 10), 0).error().message(),
            "Invalid parameter: Recognition target height must be greater than 0");
}

TEST(RenderRegionTest, SamplesInsideAndWhiteOutside) {
  const RgbImage black = filled(100, 50, 0);
  // Inside the picture: black. A quad reaching past the picture's last column: white there.
  auto inside = render_region(black, rect_box(10, 10, 40, 20), 48);
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->at(inside->width / 2, 24)[0], 0);
  auto edge = render_region(black, quad_box({Point{60, 0}, Point{99, 0}, Point{99, 49}, Point{60, 49}}), 48);
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->at(edge->width - 1, 24)[0], 255);  // the last column samples x0 + 1 = W: white
  EXPECT_EQ(edge->at(0, 0)[0], 0);
  // Corners on one line: the rectangle serves instead.
  auto line = render_region(
      black,
      [] {
        TextBox b = quad_box({Point{0, 0}, Point{10, 0}, Point{20, 0}, Point{30, 0}});
        b.left = 5, b.top = 5, b.width = 20, b.height = 10;
        return b;
      }(),
      48);
  ASSERT_TRUE(line);
  // A rectangle one pixel wide or high cannot be straightened.
  auto thin = render_region(black, rect_box(5, 5, 1, 10), 48);
  ASSERT_FALSE(thin);
  EXPECT_EQ(thin.error().kind, OcrError::Kind::preprocess);
  EXPECT_TRUE(
      thin.error().message().starts_with("Preprocessing error: Failed to render recognition region: "));
}

TEST(ShrinkTest, OnlyAboveTheLongestSideAndByTheRoundedRatio) {
  EXPECT_EQ(shrink_for_detection(filled(1280, 700, 9), 1280).width, 1280u);
  const RgbImage one_more = shrink_for_detection(filled(1281, 700, 9), 1280);
  EXPECT_EQ(one_more.width, 1280u);
  const RgbImage big = shrink_for_detection(filled(3000, 2000, 200), 1280);
  EXPECT_EQ(std::make_pair(big.width, big.height), std::make_pair(1280u, 853u));
  // A flat picture stays flat: the kernel's weights sum to one.
  EXPECT_EQ(big.at(640, 400)[1], 200);
}

TEST(PoolSettingsTest, PoolSizeFromVariableSettingOrProcessors) {
  struct Case {
    std::optional<std::string_view> env;
    std::optional<std::uint64_t> configured;
    std::optional<std::size_t> processors;
    std::size_t expected;
  } cases[] = {
      {" 12 ", std::nullopt, 16, 12},
      {"0", std::nullopt, 16, 1},
      {"+8", std::nullopt, 16, 8},
      {"100", std::nullopt, 16, 64},
      {"-3", 5, 16, 5},
      {"abc", 5, 16, 5},
      {"+", std::nullopt, 16, 16},
      {"", std::nullopt, 16, 16},
      {"99999999999999999999", 7, 16, 7},
      {std::nullopt, 0, 12, 12},
      {std::nullopt, 200, 12, 64},
      {std::nullopt, std::nullopt, 100, 64},
      {std::nullopt, std::nullopt, std::nullopt, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pool_size(c.env, c.configured, c.processors), c.expected) << (c.env ? *c.env : "(unset)");
}

TEST(PoolSettingsTest, EngineThreads) {
  struct Case {
    std::optional<std::string_view> env;
    std::uint32_t expected;
  } cases[] = {{"0", 1},          {"-5", 1}, {"20", 8}, {" 4 ", 4},        {"x", 1},
               {std::nullopt, 1}, {"+3", 3}, {"2", 2},  {"99999999999", 1}};
  for (const auto& c : cases)
    EXPECT_EQ(engine_threads_from_env(c.env), c.expected) << (c.env ? *c.env : "(unset)");
}

}  // namespace
}  // namespace vandrelle::ocr
