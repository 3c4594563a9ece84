#include "core/com/visual_sequence/alignment.hpp"

#include <gtest/gtest.h>

namespace vandrelle::com::visual_sequence {
namespace {

struct AlignCase {
  const char* name;
  std::vector<AlignmentPoint> points;
  Chain expected;
};

TEST(AlignVideoPoints, ChoosesTheChainOfTheTable) {
  const std::vector<AlignCase> cases = {
      {"empty", {}, {}},
      {"single", {{5, 7, 0.1f, 1}}, {0}},
      {"one line at normal speed",
       {{0, 0, 0.5f, 3}, {10000, 10000, 0.5f, 3}, {20000, 20000, 0.5f, 3}},
       {0, 1, 2}},
      // (B, C) scores higher but needs speed 4; (A, B) at speed 1 wins at equal length.
      {"normal speed beats higher score",
       {{0, 0, 0.5f, 3}, {10000, 10000, 0.5f, 3}, {20000, 50000, 0.9f, 9}},
       {0, 1}},
      // 9001 ms of target for 1000 ms of query: speed 4 misses the line by 5001 ms.
      {"9001 ms is off every line", {{0, 0, 0.2f, 1}, {1000, 9001, 0.3f, 1}}, {1}},
      // p and r both fit speed 4 through a, but p -> r jumps 14000 ms of target for 1000 of query.
      {"step bound", {{0, 0, 0.5f, 1}, {10000, 35000, 0.5f, 1}, {11000, 49000, 0.5f, 1}}, {0, 1}},
      {"same query time never shares a chain", {{0, 0, 0.2f, 1}, {0, 100, 0.6f, 1}}, {1}},
      {"backwards target cannot follow", {{0, 10000, 0.5f, 1}, {10000, 5000, 0.4f, 1}}, {0}},
      {"equal target may follow", {{0, 1000, 0.4f, 1}, {1000, 1000, 0.5f, 1}}, {0, 1}},
      // Frames 2 s apart of a clip cut at 30 s: three share the stretch from 30 s, so they carry one
      // target time. Chance stretches, one a frame, line up at speed 2 and are as many; the clip's
      // own chain is at normal speed and wins.
      {"frames sharing a stretch beat a faster chance line",
       {{0, 30000, 0.9f, 200},
        {2000, 30000, 0.9f, 200},
        {4000, 30000, 0.9f, 200},
        {6000, 35000, 0.9f, 200},
        {0, 100000, 0.3f, 200},
        {2000, 105000, 0.3f, 200},
        {4000, 110000, 0.3f, 200},
        {6000, 115000, 0.3f, 200}},
       {0, 1, 2, 3}},
      // A stretch that every frame voted for would take all nine frames at one target time on the
      // slow line; one target time holds for less than 5 s of query, so the clip's own eight
      // frames, with one missing, win.
      {"one target time holds for less than 5 s of query",
       {{0, 50000, 0.85f, 200},
        {1000, 50000, 0.85f, 200},
        {2000, 50000, 0.85f, 200},
        {3000, 50000, 0.85f, 200},
        {4000, 50000, 0.85f, 200},
        {5000, 50000, 0.85f, 200},
        {6000, 50000, 0.85f, 200},
        {7000, 50000, 0.85f, 200},
        {8000, 50000, 0.85f, 200},
        {0, 30000, 0.8f, 200},
        {1000, 30000, 0.8f, 200},
        {2000, 30000, 0.8f, 200},
        {3000, 30000, 0.8f, 200},
        {5000, 35000, 0.8f, 200},
        {6000, 35000, 0.8f, 200},
        {7000, 35000, 0.8f, 200},
        {8000, 35000, 0.8f, 200}},
       {9, 10, 11, 12, 13, 14, 15, 16}},
      {"a target standing still for 6 s of query",
       {{0, 1000, 0.5f, 1}, {3000, 1000, 0.5f, 1}, {6000, 1000, 0.5f, 1}},
       {0, 1}},
      // A clip re-timed to play twice as fast: target advances 2 s per query second.
      {"re-timed clip",
       {{0, 30000, 0.3f, 2}, {2000, 34000, 0.3f, 2}, {4000, 38000, 0.3f, 2}, {6000, 1000, 0.9f, 9}},
       {0, 1, 2}},
  };
  for (const AlignCase& c : cases) EXPECT_EQ(align_video_points(c.points), c.expected) << c.name;
}

TEST(AlignVideoPoints, DeviationOfExactly5000IsOnTheLine) {
  // Anchor (0,0) and (10000,10000): on speed 0.5 and 1.5 (d = +-5000), so a third point that fits
  // only speed 0.5 joins them.
  const std::vector<AlignmentPoint> points = {
      {0, 0, 0.5f, 1}, {10000, 10000, 0.5f, 1}, {20000, 15000, 0.5f, 1}};
  EXPECT_EQ(align_video_points(points), (Chain{0, 1, 2}));
}

TEST(BetterChain, LengthThenScoreThenCount) {
  const std::vector<AlignmentPoint> p = {{0, 0, 0.5f, 3}, {1, 1, 0.5f, 4}, {2, 2, 0.7f, 1}};
  EXPECT_TRUE(better_chain({0, 1}, {2}, p));
  EXPECT_TRUE(better_chain({2}, {0}, p));
  EXPECT_TRUE(better_chain({1}, {0}, p));
  EXPECT_FALSE(better_chain({0}, {0}, p));
}

}  // namespace
}  // namespace vandrelle::com::visual_sequence
