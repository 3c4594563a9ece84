/*
 * Pins the numeric helpers, the resize taps, the blur and the octave build to values worked out by
 * hand, many of them to the bit. Small vectors of bytes or floats become an image or a plane, go
 * through one stage or the whole octave build, and the result is compared with a table or a plain
 * loop. Shape tests use the scalar kernels, while the range and blur tests run every build this
 * processor supports. The tests share no state and seed their own generators, so they can run in
 * any order.
 */
#include "sift_simd/pipeline/scale_space.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "sift_simd/pipeline/kernels.hpp"
#include "sift_simd/pipeline/numeric.hpp"
#include "sift_simd/tests/kernel_levels.hpp"

namespace sift_simd::pipeline {
namespace {

// Nothing here checks the size: px should hold w * h bytes, row after row. An image with a zero
// side goes with an empty vector.
GreyImage grey_of(const std::vector<std::uint8_t>& px, std::uint32_t w, std::uint32_t h) {
  return GreyImage{w, h, {px.data(), px.size()}};
}

// The copy writes v.size() floats whatever the plane's size, so v must not hold more than w * h
// values. Sample (x, y) comes from v[y * w + x].
Plane plane_of(std::uint32_t w, std::uint32_t h, const std::vector<float>& v) {
  Plane p(w, h);
  std::copy(v.begin(), v.end(), p.data());
  return p;
}

TEST(NumericTest, RoundingAndSaturation) {
  struct Case {
    float v;
    float rounded;
    std::int32_t i32;
    std::uint32_t u32;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // Rounding takes halves away from zero, while both conversions truncate and then saturate: 2.5
  // rounds to 3 but converts to 2, and -2.5 clamps to 0 as unsigned. 0.49999997 catches rounding
  // done by adding 0.5, since that sum becomes 1 in single precision. 4194304.5 lies in the last
  // binade where floats still have halves. 3e9 overflows only the signed type, 5e9 both.
  const Case cases[] = {
      {2.5f, 3.0f, 2, 2},
      {-2.5f, -3.0f, -2, 0},
      {0.49999997f, 0.0f, 0, 0},
      {-0.5f, -1.0f, 0, 0},
      {1.5f, 2.0f, 1, 1},
      {4194304.5f, 4194305.0f, 4194304, 4194304},
      {3e9f, 3e9f, INT32_MAX, 3000000000u},
      {-3e9f, -3e9f, INT32_MIN, 0},
      {inf, inf, INT32_MAX, UINT32_MAX},
      {5e9f, 5e9f, INT32_MAX, UINT32_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(round_away(c.v), c.rounded) << c.v;
    EXPECT_EQ(round_away(c.v), std::round(c.v)) << c.v;
    EXPECT_EQ(f2i_sat<std::int32_t>(c.v), c.i32) << c.v;
    EXPECT_EQ(to_unsigned<std::uint32_t>(c.v), c.u32) << c.v;
  }
  // NaN equals nothing, itself included, so it can't sit in the table above and is tested by its
  // own checks.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(f2i_sat<std::int64_t>(nan), 0);
  EXPECT_EQ(to_unsigned<std::uint32_t>(nan), 0u);
  EXPECT_TRUE(std::isnan(round_away(nan)));
  // The fast path agrees with the library everywhere it is taken.
  std::mt19937 rng(3);
  for (int i = 0; i < 200000; ++i) {
    // Random bit patterns reach both signs and all magnitudes, which a uniform range of values
    // would not.
    const float v = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
    if (std::isnan(v)) continue;
    // Bits are compared because == can't tell -0 from +0: -0.3 must round to -0.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(round_away(v)), std::bit_cast<std::uint32_t>(std::round(v))) << v;
  }
}

TEST(ScaleSpaceTest, OctaveCounts) {
  struct Case {
    std::uint32_t w, h, octaves;
  };
  // The expected counts follow log2 of the shorter side, rounded to nearest and at least 1: 480
  // gives 8.91, so 9, and 1080 gives 10.08, so 10. An empty image still counts one octave.
  const Case cases[] = {{640, 480, 9}, {1920, 1080, 10}, {100, 100, 7}, {3, 3, 2},
                        {1, 1, 1},     {0, 0, 1},        {0, 7, 1},     {4000, 3000, 12}};
  for (const Case& c : cases) EXPECT_EQ(octave_count(c.w, c.h), c.octaves) << c.w << "x" << c.h;
}

TEST(ScaleSpaceTest, OctaveSizesHalveFromTheDoubledImage) {
  std::vector<std::uint8_t> px(640 * 480, 100);
  const auto octaves = build_octaves(scalar_kernels(), grey_of(px, 640, 480));
  // Each side halves rounding down, so 20 x 15 is followed by 10 x 7 and then 5 x 3.
  const std::pair<std::uint32_t, std::uint32_t> expected[] = {
      {1280, 960}, {640, 480}, {320, 240}, {160, 120}, {80, 60}, {40, 30}, {20, 15}, {10, 7}, {5, 3}};
  ASSERT_EQ(octaves.size(), std::size(expected));
  for (std::size_t o = 0; o < octaves.size(); ++o) {
    EXPECT_EQ(octaves[o].width, expected[o].first) << o;
    EXPECT_EQ(octaves[o].height, expected[o].second) << o;
    for (const Plane& g : octaves[o].gauss) EXPECT_EQ(g.size(), octaves[o].gauss[0].size());
    for (const Plane& d : octaves[o].dog) EXPECT_EQ(d.size(), octaves[o].gauss[0].size());
  }
}

TEST(ScaleSpaceTest, KernelLengthsAndNormalisation) {
  struct Case {
    float sigma;
    std::size_t length;
  };
  const Case cases[] = {{kBaseSigma, 7},       {kOctaveSigmas[1], 7},  {kOctaveSigmas[2], 9},
                        {kOctaveSigmas[3], 9}, {kOctaveSigmas[4], 11}, {kOctaveSigmas[5], 15}};
  for (const Case& c : cases) {
    const auto k = gaussian_kernel(c.sigma);
    ASSERT_EQ(k.size(), c.length) << c.sigma;
    float sum = 0;
    for (std::size_t i = 0; i < k.size(); ++i) {
      // Mirrored weights must be equal to the bit, while the sum below may be off by rounding.
      EXPECT_EQ(k[i], k[k.size() - 1 - i]) << "symmetric";
      sum += k[i];
    }
    EXPECT_NEAR(sum, 1.0f, 1e-6f);
    EXPECT_GT(k[k.size() / 2], k[k.size() / 2 + 1]);
  }
}

TEST(ScaleSpaceTest, SigmaTableBitPatterns) {
  // The fifth and sixth patterns are the second and third plus 0x00800000, one step of the
  // exponent: those sigmas are exactly doubled, about 1.226 to 2.453 and 1.545 to 3.090.
  const std::uint32_t bits[] = {0x3F9FDF38, 0x3F9CF688, 0x3FC5C2D1, 0x3FF929CA, 0x401CF688, 0x4045C2D1};
  const float values[] = {kBaseSigma,       kOctaveSigmas[1], kOctaveSigmas[2],
                          kOctaveSigmas[3], kOctaveSigmas[4], kOctaveSigmas[5]};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(std::bit_cast<std::uint32_t>(values[i]), bits[i]) << i;
}

TEST(ScaleSpaceTest, DoublingTaps) {
  const std::uint32_t n = 5;
  const TapTable t = resize_taps(n, 2 * n, /*unit_weights=*/false);
  // All weights lie in one flat array; offset[i] and offset[i + 1] bound those of output i, so
  // offset needs one entry more than there are outputs.
  auto weights = [&](std::uint32_t i) {
    return std::vector<float>(t.weights.begin() + t.offset[i], t.weights.begin() + t.offset[i + 1]);
  };
  using W = std::vector<float>;
  EXPECT_EQ(t.left[0], 0u);
  EXPECT_EQ(weights(0), (W{1, 0}));
  EXPECT_EQ(t.left[1], 0u);
  EXPECT_EQ(weights(1), (W{0.75f, 0.25f}));
  // Output i is centred on source position (i + 0.5) / 2 - 0.5. For k = 1, output 2 sits at 0.75
  // and output 3 at 1.25, hence 0.25 and 0.75 on samples 0 and 1, then 0.75 and 0.25 on samples 1
  // and 2. The zero weights stay in the table so that both outputs of a pair have three taps from
  // the same left sample.
  for (std::uint32_t k = 1; k <= n - 2; ++k) {
    EXPECT_EQ(t.left[2 * k], k - 1);
    EXPECT_EQ(weights(2 * k), (W{0.25f, 0.75f, 0})) << k;
    EXPECT_EQ(t.left[2 * k + 1], k - 1);
    EXPECT_EQ(weights(2 * k + 1), (W{0, 0.75f, 0.25f})) << k;
  }
  EXPECT_EQ(t.left[2 * n - 2], n - 2);
  EXPECT_EQ(weights(2 * n - 2), (W{0.25f, 0.75f}));
  EXPECT_EQ(t.left[2 * n - 1], n - 2);
  EXPECT_EQ(weights(2 * n - 1), (W{0, 1}));
  // The interior pairs form one doubling run for the dedicated loops.
  ASSERT_EQ(t.runs.size(), 1u);
  EXPECT_EQ(t.runs[0].kind, TapRunKind::Doubling);
  EXPECT_EQ(t.runs[0].begin, 2u);
  // The end is exclusive: with n = 5 the run covers outputs 2 to 7, leaving two edge outputs on
  // either side.
  EXPECT_EQ(t.runs[0].end, 2 * n - 2);

  // A single source sample has no neighbour to blend with, so both outputs take it whole through
  // one tap.
  const TapTable one = resize_taps(1, 2, false);
  EXPECT_EQ(one.weights, (W{1, 1}));
}

TEST(ScaleSpaceTest, HalvingTapsSampleOddIndices) {
  const TapTable odd = resize_taps(25, 12, /*unit_weights=*/true);
  // Output i reads sample 2i + 1. With 25 samples the last one read is 23, and sample 24 is left
  // out.
  const std::vector<std::uint32_t> expected = {1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23};
  EXPECT_EQ(odd.left, expected);
  EXPECT_EQ(odd.weights, std::vector<float>(12, 1.0f));
  const TapTable even = resize_taps(10, 5, true);
  EXPECT_EQ(even.left, (std::vector<std::uint32_t>{1, 3, 5, 7, 9}));
  ASSERT_EQ(even.runs.size(), 1u);
  EXPECT_EQ(even.runs[0].kind, TapRunKind::Halving);
  EXPECT_EQ(even.runs[0].end, 5u);
}

TEST(ScaleSpaceTest, GreyTable) {
  std::vector<std::uint8_t> px = {0, 1, 128, 254, 255};
  const Plane p = gray_to_plane(grey_of(px, 5, 1));
  EXPECT_EQ(p.at(0, 0), 0.0f);
  EXPECT_EQ(p.at(1, 0), 1.0f / 255.0f);
  EXPECT_EQ(p.at(2, 0), 128.0f / 255.0f);
  EXPECT_EQ(p.at(4, 0), 1.0f);
}

TEST(ScaleSpaceTest, OnePixelImageDoublesToItsSample) {
  std::vector<std::uint8_t> px = {77};
  const Plane grey = gray_to_plane(grey_of(px, 1, 1));
  const Plane doubled = resize_plane(scalar_kernels(), grey, 2, 2, false);
  for (std::uint32_t y = 0; y < 2; ++y)
    for (std::uint32_t x = 0; x < 2; ++x) EXPECT_EQ(doubled.at(x, y), 77.0f / 255.0f);
  const auto octaves = build_octaves(*testing::runnable_kernels().back(), grey_of(px, 1, 1));
  ASSERT_EQ(octaves.size(), 1u);
  EXPECT_EQ(octaves[0].width, 2u);
}

TEST(ScaleSpaceTest, EmptyImageGivesOneEmptyOctave) {
  std::vector<std::uint8_t> none;
  for (auto [w, h] : {std::pair{0u, 0u}, {0u, 9u}, {9u, 0u}}) {
    const auto octaves = build_octaves(scalar_kernels(), grey_of(none, w, h));
    ASSERT_EQ(octaves.size(), 1u);
    EXPECT_EQ(octaves[0].gauss[5].size(), 0u);
  }
}

TEST(ScaleSpaceTest, ResizeStaysWithinUnitRange) {
  std::mt19937 rng(7);
  // With n = 2 all four outputs along a side use edge taps; the larger sizes add interior pairs.
  for (std::uint32_t n : {2u, 3u, 17u, 64u}) {
    std::vector<float> v(n * n);
    for (float& s : v) s = (rng() & 1) ? 1.0f : 0.9999999f;  // rounding of the weights may overshoot
    const Plane src = plane_of(n, n, v);
    for (const PipelineKernels* k : testing::runnable_kernels()) {
      const Plane up = resize_plane(*k, src, 2 * n, 2 * n, false);
      for (std::size_t i = 0; i < up.size(); ++i) {
        ASSERT_GE(up.data()[i], 0.0f);
        ASSERT_LE(up.data()[i], 1.0f);
      }
    }
  }
}

TEST(ScaleSpaceTest, UniformImageHasFlatDifferences) {
  std::vector<std::uint8_t> px(37 * 23, 200);
  const auto octaves = build_octaves(*testing::runnable_kernels().back(), grey_of(px, 37, 23));
  // Blurring a constant scales it by the sum of the weights, which is 1 only up to rounding, so
  // the differences are held to a tolerance and not to exact zero.
  for (const Octave& o : octaves)
    for (const Plane& d : o.dog)
      for (std::size_t i = 0; i < d.size(); ++i) ASSERT_NEAR(d.data()[i], 0.0f, 1e-6f);
}

// The blur against the clamped convolution written out directly: on a 5 x 3 plane the 15-tap
// kernel clamps every index; taller planes cycle the blur's ring of rows many times.
TEST(ScaleSpaceTest, BlurEqualsClampedConvolution) {
  struct Case {
    int w, h;
    float sigma;
  };
  // In the one-row and one-column planes every tap of one pass clamps to the same sample.
  const Case cases[] = {{5, 3, kOctaveSigmas[5]},
                        {40, 50, kOctaveSigmas[5]},
                        {33, 61, kBaseSigma},
                        {17, 1, kOctaveSigmas[2]},
                        {1, 17, kOctaveSigmas[2]}};
  for (const Case& c : cases) {
    const int w = c.w, h = c.h;
    std::vector<float> v(static_cast<std::size_t>(w * h));
    for (int i = 0; i < w * h; ++i) v[i] = static_cast<float>((i * 37) % 11) / 10.0f;
    const Plane src = plane_of(w, h, v);
    const auto k = gaussian_kernel(c.sigma);
    const int r = static_cast<int>(k.size() / 2);
    std::vector<float> tmp(v.size()), ref(v.size());
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        float acc = 0.0f;
        // Float addition depends on its order, and the result is compared by bits. The sum must
        // therefore start at zero and add the taps from first to last, as must the column pass
        // below.
        for (int i = 0; i <= 2 * r; ++i) acc = acc + v[y * w + std::clamp(x + i - r, 0, w - 1)] * k[i];
        tmp[y * w + x] = acc;
      }
    // The second pass reads the finished rows in tmp, not the source. Swapping the passes could
    // change the last bits.
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        float acc = 0.0f;
        for (int i = 0; i <= 2 * r; ++i) acc = acc + tmp[std::clamp(y + i - r, 0, h - 1) * w + x] * k[i];
        ref[y * w + x] = acc;
      }
    for (const PipelineKernels* kernels : testing::runnable_kernels()) {
      Plane scratch;
      const Plane out = gaussian_blur(*kernels, src, c.sigma, scratch);
      // No tolerance is given: a kernel build that adds in another order or fuses multiply and add
      // can fail here.
      ASSERT_EQ(std::memcmp(out.data(), ref.data(), ref.size() * sizeof(float)), 0)
          << kernels->name << " " << w << "x" << h;
    }
  }
}

}  // namespace
}  // namespace sift_simd::pipeline
