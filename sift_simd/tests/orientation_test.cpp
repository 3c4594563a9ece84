#include "sift_simd/pipeline/orientation.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace sift_simd::pipeline {
namespace {

// An octave whose gauss[1] is img(x, y) on a 41 x 41 grid; other planes are unused here.
Octave octave_with(const std::function<float(int, int)>& img) {
  Octave o;
  o.width = o.height = 41;
  o.gauss[1] = Plane(41, 41);
  for (int y = 0; y < 41; ++y)
    for (int x = 0; x < 41; ++x) o.gauss[1].data()[y * 41 + x] = img(x, y);
  return o;
}

RefinedExtremum centre_extremum() { return RefinedExtremum{0, 1, 20, 20, 1.6f, 20.0f, 20.0f, 1.6f, 0.05f}; }

std::vector<SiftKeyPoint> keypoints_of(const Octave& o) {
  GradientCache cache;
  std::vector<SiftKeyPoint> out;
  gradient_direction_histogram(o, centre_extremum(), cache, out);
  return out;
}

TEST(OrientationTest, PeaksGiveConsecutiveKeypointsInBinOrder) {
  struct Case {
    const char* name;
    std::function<float(int, int)> img;
    std::vector<float> angles;  // exact where the histogram is symmetric about the peak
  };
  const Case cases[] = {
      // Gradient to the right everywhere: one peak exactly on bin 0, reported as 360.
      {"ramp", [](int x, int) { return 0.01f * static_cast<float>(x); }, {360.0f}},
      // A valley: half the gradients point right (bin 0), half left (bin 18), equal weights.
      {"valley", [](int x, int) { return 0.01f * static_cast<float>(std::abs(x - 20)); }, {360.0f, 180.0f}},
  };
  for (const Case& c : cases) {
    const auto kps = keypoints_of(octave_with(c.img));
    ASSERT_EQ(kps.size(), c.angles.size()) << c.name;
    for (std::size_t i = 0; i < kps.size(); ++i) {
      EXPECT_EQ(kps[i].angle, c.angles[i]) << c.name << " " << i;
      EXPECT_EQ(kps[i].x, 20.0f);
      EXPECT_EQ(kps[i].size, 1.6f);
      EXPECT_EQ(kps[i].response, 0.05f);
    }
  }
}

TEST(OrientationTest, FlatNeighbourhoodGivesNoKeypoint) {
  EXPECT_TRUE(keypoints_of(octave_with([](int, int) { return 0.5f; })).empty());
}

TEST(OrientationTest, PeakAtBinZeroPulledBelowWrapsToASmallAngle) {
  // Rows from the third below the centre lean 10 degrees clockwise (bin 35); the rest point right
  // (bin 0). Bin 0
  // stays the peak and its neighbour 35 pulls the interpolated peak below 0, which wraps.
  const float lean = 0.01f * std::tan(10.0f * 3.14159265f / 180.0f);
  const auto kps = keypoints_of(octave_with([lean](int x, int y) {
    return 0.01f * static_cast<float>(x) + lean * static_cast<float>(std::max(0, y - 22));
  }));
  ASSERT_EQ(kps.size(), 1u);
  EXPECT_GT(kps[0].angle, 0.0f);
  EXPECT_LT(kps[0].angle, 10.0f);
}

TEST(DescriptorTest, NormalisationEdgeCases) {
  std::array<std::uint8_t, 128> out{};
  float v[128] = {};
  normalize_descriptor(v, out);
  EXPECT_EQ(out, (std::array<std::uint8_t, 128>{})) << "zero histogram gives zero bytes";

  float single[128] = {};
  single[37] = 3.7f;
  normalize_descriptor(single, out);
  for (int i = 0; i < 128; ++i) EXPECT_EQ(out[i], i == 37 ? 255 : 0) << i;

  float even[128];
  std::fill(std::begin(even), std::end(even), 0.25f);
  normalize_descriptor(even, out);
  for (int i = 0; i < 128; ++i) ASSERT_EQ(out[i], 45) << "512 / sqrt(128) rounds to 45";

  // One dominant value is capped at a fifth of the norm before renormalising.
  float dominant[128];
  std::fill(std::begin(dominant), std::end(dominant), 0.5f);
  dominant[0] = 100.0f;
  normalize_descriptor(dominant, out);
  EXPECT_EQ(out[0], 255);
  EXPECT_GT(out[1], 0);
}

TEST(DescriptorTest, FlatPatchAndEdgeKeypoints) {
  const Octave flat = octave_with([](int, int) { return 0.25f; });
  GradientCache cache;
  std::array<std::uint8_t, 128> out{};
  compute_descriptor(flat, SiftKeyPoint{0, 1, 20.0f, 20.0f, 3.2f, 90.0f, 0.1f}, cache, out);
  EXPECT_EQ(out, (std::array<std::uint8_t, 128>{}));

  // Keypoints on the plane's edges read only the samples inside; on a ramp every gradient points
  // right, so with angle 360 (orientation 0) all weight lands in orientation bin 0 of some cells.
  const Octave ramp = octave_with([](int x, int) { return 0.01f * static_cast<float>(x); });
  GradientCache ramp_cache;  // a cache serves one run's planes; the ramp is another run
  for (float pos : {0.0f, 1.0f, 39.0f, 40.0f}) {
    compute_descriptor(ramp, SiftKeyPoint{0, 1, pos, 20.0f, 3.2f, 360.0f, 0.1f}, ramp_cache, out);
    int nonzero = 0;
    for (int i = 0; i < 128; ++i) {
      if (out[i] == 0) continue;
      ++nonzero;
      EXPECT_TRUE(i % 8 == 0 || i % 8 == 1 || i % 8 == 7) << "bin " << i % 8 << " at x " << pos;
    }
    EXPECT_GT(nonzero, 0) << pos;
  }
}

// The descriptor visits only the columns columns_that_may_pass gives: one it leaves out that the
// bin test (as the descriptor computes it, in single precision) would let in changes the bytes.
// Orientations of every whole degree, the axes among them, where one rotated coordinate stays
// constant along a row, and bin widths from the smallest keypoint's to a large one's.
TEST(DescriptorTest, NarrowedRowsDropOnlyColumnsTheBinTestRejects) {
  std::size_t kept = 0, visited = 0;
  for (const float hist_width : {4.8f, 7.3f, 15.0f, 40.0f}) {
    const std::int32_t radius = descriptor_radius(hist_width / 3.0f);
    for (int degrees = 0; degrees < 360; ++degrees) {
      float sine = 0.0f, cosine = 0.0f;
      ::sincosf(static_cast<float>(degrees) * 0.0174532924f, &sine, &cosine);
      const float s = sine / hist_width, c = cosine / hist_width;
      for (std::int32_t yw = -radius; yw <= radius; ++yw) {
        const float fy = static_cast<float>(yw);
        const auto [first, last] = columns_that_may_pass(c, s, fy, radius);
        ASSERT_GE(first, -radius);
        ASSERT_LE(last, radius);
        for (std::int32_t xw = -radius; xw <= radius; ++xw) {
          const float fx = static_cast<float>(xw);
          const float row_bin = (fx * s + fy * c) + 2.0f, col_bin = (fx * c - fy * s) + 2.0f;
          const bool passes = row_bin > -0.5f && row_bin < 4.5f && col_bin > -0.5f && col_bin < 4.5f;
          const bool inside = xw >= first && xw <= last;
          if (passes) {
            ASSERT_TRUE(inside) << "width " << hist_width << " angle " << degrees << " row " << yw
                                << " column " << xw << " passes the bin test but was left out";
          }
          kept += passes;
          visited += inside;
        }
      }
    }
  }
  // The point of narrowing: far fewer columns visited than the whole square holds.
  EXPECT_LT(static_cast<double>(visited), 1.3 * static_cast<double>(kept));
}

TEST(DescriptorTest, SharedCacheGivesTheBytesOfAFreshOne) {
  // Keypoints in the order the pipeline meets them (rows ascending, then a jump back up and to
  // another plane), some far enough apart that cached rows are recycled. One cache serving all of
  // them must give the bytes that a fresh cache per keypoint gives.
  std::mt19937 rng(29);
  Octave o;
  o.width = 300;
  o.height = 400;
  for (int k = 1; k <= 3; ++k) {
    o.gauss[k] = Plane(300, 400);
    for (std::size_t i = 0; i < o.gauss[k].size(); ++i)
      o.gauss[k].data()[i] = static_cast<float>(rng() % 1000) / 999.0f;
  }
  std::vector<SiftKeyPoint> kps;
  for (float y : {40.0f, 41.0f, 45.0f, 120.0f, 300.0f, 60.0f})
    for (std::uint32_t scale : {1u, 2u})
      kps.push_back(SiftKeyPoint{0, scale, 37.0f + y / 3.0f, y, scale * 3.0f, 17.0f + y, 0.1f});
  kps.push_back(SiftKeyPoint{1, 1, 100.0f, 100.0f, 7.0f, 250.0f, 0.1f});  // another octave: same planes here
  GradientCache shared;
  for (const SiftKeyPoint& kp : kps) {
    std::array<std::uint8_t, 128> a{}, b{};
    GradientCache fresh;
    compute_descriptor(o, kp, shared, a);
    compute_descriptor(o, kp, fresh, b);
    ASSERT_EQ(a, b) << "keypoint at " << kp.x << "," << kp.y << " scale " << kp.scale;
    float ha[36], hb[36];
    const RefinedExtremum e{kp.octave,
                            kp.scale,
                            static_cast<std::int64_t>(kp.x),
                            static_cast<std::int64_t>(kp.y),
                            kp.size / 2.0f,
                            kp.x,
                            kp.y,
                            kp.size,
                            0.1f};
    shared.use(o.gauss[kp.scale], kp.octave * 16 + kp.scale);
    orientation_histogram(shared, e, ha);
    GradientCache other;
    other.use(o.gauss[kp.scale], 0);
    orientation_histogram(other, e, hb);
    ASSERT_EQ(std::memcmp(ha, hb, sizeof ha), 0);
  }
}

}  // namespace
}  // namespace sift_simd::pipeline
