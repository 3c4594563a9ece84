/*
 * Checks the engine's pure helpers on literal values, with no bus, window or fixture: title
 * matching, choosing a window by rectangle overlap, state bits and text trimming. The cases sit on
 * the edges of each rule, so a changed threshold, separator or tie order shows up here.
 */
#include "desktop/window_inspection/engine.hpp"

#include <gtest/gtest.h>

namespace vandrelle::desktop::atspi {
namespace {

TEST(TitlesMatch, SeparatorsAndEdges) {
  struct Case {
    const char* a;
    const char* b;
    bool match;
  };
  // Either side may be the longer title, but what follows the shared part must start with a spaced
  // dash; "Report-Editor" and "Report -Editor" therefore fail, while an empty remainder after " -
  // " passes.
  const Case cases[] = {
      {"Report", "Report", true},
      {"Report", "Report \u2014 Editor", true},
      {"Report \u2013 Editor", "Report", true},
      {"Report", "Report - ", true},
      {"Report", "Report2", false},
      {"Report", "Report-Editor", false},
      {"Report", "Report -Editor", false},
      {"", "", true},
      {"", "Report", false},
      {"Report \u2014 Editor", "Other \u2014 Editor", false},
  };
  for (const auto& c : cases) EXPECT_EQ(titles_match(c.a, c.b), c.match) << c.a << " | " << c.b;
}

TEST(WindowPick, OverlapThresholdTiesAndMissingExtents) {
  const ScreenRect captured{0, 0, 100, 100};
  auto far = std::optional<ScreenRect>(ScreenRect{1000, 1000, 10, 10});
  const ScreenRect quarter{0, 0, 50, 50};
  // The ratio is intersection over union: 2500 / (2500 + 10000 - 2500) = 0.25.
  EXPECT_DOUBLE_EQ(overlap_ratio(quarter, captured), 0.25);
  const ScreenRect r35{0, 0, 100, 35};
  const ScreenRect r34{0, 0, 100, 34};
  EXPECT_DOUBLE_EQ(overlap_ratio(r35, captured), 0.35);

  EXPECT_EQ(pick_by_overlap({far, r35}, captured), 1u);
  // 0.34 falls short while 0.35 above is accepted, so the threshold is inclusive.
  EXPECT_EQ(pick_by_overlap({far, r34}, captured), std::nullopt);
  EXPECT_EQ(pick_by_overlap({r35, ScreenRect{0, 65, 100, 35}}, captured), 1u);  // equal ratios: the later
  EXPECT_EQ(pick_by_overlap({std::nullopt}, captured), 0u);  // the only one, even without extents
  EXPECT_EQ(pick_by_overlap({std::nullopt, std::nullopt}, captured), std::nullopt);
  EXPECT_EQ(pick_by_overlap({}, captured), std::nullopt);
  // A captured size of zero or less counts as no area; sums saturate instead of wrapping.
  EXPECT_DOUBLE_EQ(overlap_ratio(quarter, ScreenRect{0, 0, -5, 100}), 0.0);
  // (the right edges stop at the largest coordinate: 47 of the 100 columns overlap)
  EXPECT_DOUBLE_EQ(overlap_ratio(ScreenRect{2147483600, 0, 100, 10}, ScreenRect{2147483600, 0, 100, 10}),
                   470.0 / 1530.0);
}

TEST(StateWords, BitsAcrossWords) {
  std::vector<std::uint32_t> words{(1u << 1) | (1u << 11) | (1u << 25), 0};
  EXPECT_TRUE(has_state(words, State::active));
  EXPECT_TRUE(has_state(words, State::focusable));
  EXPECT_FALSE(has_state(words, State::visible));
  // An empty state list reads as every state unset.
  EXPECT_FALSE(has_state({}, State::active));
  // Trimming covers Unicode spaces too, here U+3000 and U+00A0, which are several bytes each in
  // UTF-8.
  EXPECT_EQ(trim_text("\u3000 Padded\t\u00a0"), "Padded");
  EXPECT_EQ(trim_text("   "), "");
}

}  // namespace
}  // namespace vandrelle::desktop::atspi
