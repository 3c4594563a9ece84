/*
 * Checks the placement rules without any window: place_rect, choose_target_monitor, the compact or
 * full decision, and the reading of legacy sizes. Monitors are plain values, so each case states
 * its whole input and the expected numbers follow from work area, scale and margin. Saved
 * positions are offsets from the work area of their monitor, while expected positions are
 * absolute.
 */
#include "desktop/core/window_placement.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vandrelle::desktop {
namespace {

// Takes the scale last so that it can default to 1; MonitorInfo itself has it right after the
// name.
MonitorInfo monitor(std::string name, std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                    double scale = 1.0) {
  return MonitorInfo{std::move(name), scale, x, y, w, h};
}

TEST(WindowPlacementTest, PlacementTable) {
  const auto small = monitor("eDP-1", 0, 0, 1280, 1024);
  const auto right = monitor("HDMI-1", 1280, 0, 1920, 1080);
  const auto hidpi = monitor("DP-1", 0, 0, 900, 900, 2.0);
  // Matches none of the monitors in the table by name or by origin, and lies to the right of them
  // all.
  const SavedMonitor gone{"DP-9", 5000, 0, 1000, 1000, 1.0};
  const SavedMonitor small_saved{"eDP-1", 0, 0, 1280, 1024, 1.0};
  struct Case {
    const char* what;
    std::vector<MonitorInfo> monitors;
    SavedRect rect;
    std::optional<LogicalSize> minimum;
    LogicalSize fallback;
    std::optional<AppliedGeometry> expected;
  };
  // The margin is 12 logical pixels per side. On 1280 x 1024 that leaves 1280 - 24 = 1256 of
  // width, and a height of 900 is centred at (1024 - 900) / 2 = 62. At scale 1.25 the margin is 15
  // and 300 x 200 becomes 375 x 250; at scale 2 it is 24, leaving 900 - 48 = 852. For the
  // unplugged monitor, an offset of 10 is raised to the margin, so x is 1280 + 12 = 1292.
  const Case cases[] = {
      {"saved full size wider than the room, centred",
       {small},
       {{}, {}, {}, 1500, 900},
       kFullLayout.minimum,
       kFullLayout.fallback,
       AppliedGeometry{1256, 900, 12, 62}},
      {"nothing saved: main default centred",
       {small},
       {},
       {},
       kMainWindowSize,
       AppliedGeometry{1256, 900, 12, 62}},
      {"unplugged monitor: nearest to where it was",
       {small, right},
       {gone, 10, 10, 300, 200},
       {},
       {},
       AppliedGeometry{300, 200, 1292, 12}},
      {"unplugged, nearest clamps into its work area",
       {small, right},
       {gone, 5000, 10, 300, 200},
       {},
       {},
       AppliedGeometry{300, 200, 1280 + 1920 - 12 - 300, 12}},
      {"same monitor, same scale: unclamped, even off-screen",
       {small},
       {small_saved, -50, 2, 300, 200},
       {},
       {},
       AppliedGeometry{300, 200, -50, 2}},
      {"same monitor, scale within 0.01",
       {monitor("eDP-1", 0, 0, 1280, 1024, 1.005)},
       {small_saved, -50, 2, 300, 200},
       {},
       {},
       AppliedGeometry{301, 201, -50, 2}},
      {"same monitor, new scale: clamped",
       {monitor("eDP-1", 0, 0, 1280, 1024, 1.25)},
       {small_saved, -50, 2, 300, 200},
       {},
       {},
       AppliedGeometry{375, 250, 15, 15}},
      {"found by name on another work area",
       {small, right},
       {SavedMonitor{"HDMI-1", 0, {}, {}, {}, {}}, 10, 20, 100, 100},
       {},
       {},
       AppliedGeometry{100, 100, 1292, 20}},
      {"minimum above the room drops to the room",
       {hidpi},
       {},
       kFullLayout.minimum,
       kFullLayout.fallback,
       AppliedGeometry{852, 852, 24, 24}},
      {"no monitors", {}, {}, {}, kMainWindowSize, std::nullopt},
  };
  // No current monitor is passed, so cases with nothing saved cannot depend on one.
  for (const auto& c : cases)
    EXPECT_EQ(place_rect(c.monitors, std::nullopt, c.rect, c.minimum, c.fallback), c.expected) << c.what;
}

TEST(WindowPlacementTest, MonitorChoice) {
  const auto a = monitor("A", 0, 0, 1000, 1000);
  const auto b = monitor("B", 1000, 0, 1000, 1000);
  // Shares the origin of B but has no name, so it can be matched only if an absent name equals an
  // absent name.
  const auto unnamed = MonitorInfo{std::nullopt, 1.0, 1000, 0, 1000, 1000};
  // Nothing saved: the current monitor, matched by origin and name; unknown: the first.
  EXPECT_EQ(choose_target_monitor({a, b}, b, std::nullopt), 1u);
  EXPECT_EQ(choose_target_monitor({a, b}, std::nullopt, std::nullopt), 0u);
  // Index 0 is also the answer when nothing matches, so a result of 1 shows that a real match was
  // made.
  EXPECT_EQ(choose_target_monitor({a, unnamed}, unnamed, std::nullopt), 1u);
  // By work area when the name is gone.
  EXPECT_EQ(choose_target_monitor({a, b}, a, SavedMonitor{"Z", 1000, 0, 1000, 1000, {}}), 1u);
  // Name only, without the y origin: no work-area test.
  EXPECT_EQ(choose_target_monitor({a, b}, a, SavedMonitor{"Z", 1000, {}, 1000, 1000, {}}), 0u);
  // A point inside a work area wins.
  EXPECT_EQ(choose_target_monitor({a, b}, a, SavedMonitor{"Z", 1500, 500, 1, 1, 1.0}), 1u);
  // With no monitors there is no index to give, and callers must handle none.
  EXPECT_EQ(choose_target_monitor({}, a, std::nullopt), std::nullopt);
}

TEST(WindowPlacementTest, LayoutRule) {
  // Case and surrounding white space are ignored, but the whole word must match: "compacted" is
  // not compact.
  const std::pair<const char*, bool> cases[] = {{"compact", true},    {" COMPACT", true},
                                                {"Compact \n", true}, {"compacted", false},
                                                {"full", false},      {"", false}};
  for (const auto& [text, compact] : cases) EXPECT_EQ(mode_is_compact(text), compact) << text;
  // With nothing saved the context window uses the full layout.
  EXPECT_TRUE(context_full_from(WindowGeometryFile{}));
  EXPECT_FALSE(context_full_from(WindowGeometryFile{1, {}, ContextWindowGeometry{" compact", {}, {}, {}}}));
}

TEST(WindowPlacementTest, LegacySizesArgument) {
  using nlohmann::json;
  // Sizes come either as an object with "compact" and "full" or as an array in that order. Each
  // size is itself a pair or an object with width and height. Null means absent and unknown
  // members are ignored.
  auto r = read_legacy_sizes(json::parse(R"({"legacy_sizes":{"compact":[500,600.4],"full":null,"x":1}})"));
  // Two levels are checked: the argument was well formed, and it held sizes. A null or missing
  // argument passes the first but not the second.
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->compact->width, 500);
  EXPECT_FALSE((*r)->full);
  r = read_legacy_sizes(json::parse(R"({"legacy_sizes":[null,{"width":1300,"height":900,"depth":1}]})"));
  ASSERT_TRUE(r && *r);
  EXPECT_FALSE((*r)->compact);
  EXPECT_EQ((*r)->full->height, 900);
  EXPECT_TRUE(read_legacy_sizes(json::parse(R"({"legacy_sizes":null})")).value() == std::nullopt);
  EXPECT_TRUE(read_legacy_sizes(json::parse(R"({})")).value() == std::nullopt);
  // Each of these is an error rather than an absent value: an array without exactly two entries, a
  // size lacking its height, a number given as text, and a plain string.
  for (const char* bad : {R"({"legacy_sizes":[1]})", R"({"legacy_sizes":{"full":{"width":1}}})",
                          R"({"legacy_sizes":{"full":[1,"2"]}})", R"({"legacy_sizes":"big"})",
                          R"({"legacy_sizes":[null,null,null]})"})
    EXPECT_FALSE(read_legacy_sizes(json::parse(bad))) << bad;

  EXPECT_EQ(usable_legacy_size(LegacySize{0, 0}), std::nullopt);
  // Each dimension is judged alone: 560.5 rounds to 561 while -1 is dropped. Below, 100000.5
  // exceeds the limit before rounding, but 100000 itself is allowed.
  EXPECT_EQ(usable_legacy_size(LegacySize{560.5, -1}), (SavedSize{561, std::nullopt}));
  EXPECT_EQ(usable_legacy_size(LegacySize{100000.5, 100000}), (SavedSize{std::nullopt, 100000}));
}

}  // namespace
}  // namespace vandrelle::desktop
