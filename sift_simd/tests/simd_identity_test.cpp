// Every build of the pipeline must give the same bits: the scalar reference order, the AVX2 build
// and the AVX-512 build are compared kernel by kernel and on whole images.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "sift_simd/pipeline/cpu_pipeline.hpp"
#include "sift_simd/pipeline/extrema.hpp"
#include "sift_simd/pipeline/kernels.hpp"
#include "sift_simd/pipeline/scale_space.hpp"
#include "sift_simd/tests/kernel_levels.hpp"
#include "sift_simd/tests/test_images.hpp"

namespace sift_simd::pipeline {
namespace {

using testing::cpu_has_avx2;
using testing::cpu_has_avx512;

bool same_bits(const Plane& a, const Plane& b) {
  return a.width == b.width && a.height == b.height &&
         (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// Keypoints compared as bit patterns (NaN-safe and sign-of-zero exact), then descriptor bytes.
::testing::AssertionResult identical(const SiftFeatures& a, const SiftFeatures& b) {
  if (a.keypoints.size() != b.keypoints.size())
    return ::testing::AssertionFailure()
           << a.keypoints.size() << " vs " << b.keypoints.size() << " keypoints";
  if (!a.keypoints.empty() &&
      std::memcmp(a.keypoints.data(), b.keypoints.data(), a.keypoints.size() * sizeof(SiftFeaturePoint)) != 0)
    return ::testing::AssertionFailure() << "keypoint values differ";
  if (a.descriptors != b.descriptors) return ::testing::AssertionFailure() << "descriptor bytes differ";
  return ::testing::AssertionSuccess();
}

Plane random_plane(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  Plane p(w, h);
  for (std::size_t i = 0; i < p.size(); ++i) p.data()[i] = unit(rng);
  return p;
}

struct ImageCase {
  std::string name;
  cv::Mat image;
};

std::vector<ImageCase> identity_images() {
  std::vector<ImageCase> out;
  // Widths that are not multiples of 8 or 16 lanes, and degenerate shapes.
  const std::pair<int, int> noise_sizes[] = {{1, 1},   {7, 5},   {1001, 3}, {3, 1001},
                                             {33, 47}, {97, 61}, {130, 17}};
  std::uint32_t seed = 11;
  for (auto [w, h] : noise_sizes) {
    out.push_back({"noise " + std::to_string(w) + "x" + std::to_string(h) + " seed " + std::to_string(seed),
                   testing::noise_image(w, h, seed)});
    ++seed;
  }
  out.push_back({"natural 161x123 seed 5", testing::natural_image(161, 123, 5)});
  out.push_back({"natural 257x193 seed 6", testing::natural_image(257, 193, 6)});
  return out;
}

void expect_kernels_agree(const PipelineKernels& a, const PipelineKernels& b) {
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1, 1},  {2, 3},   {7, 5},  {17, 9},
                                                           {33, 4}, {100, 7}, {131, 3}};
  std::uint32_t seed = 100;
  for (auto [w, h] : sizes) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " seed " + std::to_string(seed));
    const Plane src = random_plane(w, h, seed++);
    EXPECT_TRUE(
        same_bits(resize_plane(a, src, 2 * w, 2 * h, false), resize_plane(b, src, 2 * w, 2 * h, false)));
    EXPECT_TRUE(
        same_bits(resize_plane(a, src, w / 2, h / 2, true), resize_plane(b, src, w / 2, h / 2, true)));
    for (float sigma : {1.2489996f, 3.09001565f}) {
      Plane sa, sb;
      EXPECT_TRUE(same_bits(gaussian_blur(a, src, sigma, sa), gaussian_blur(b, src, sigma, sb))) << sigma;
    }
  }
}

TEST(SimdIdentityTest, Avx2KernelsMatchReferenceOrder) {
  if (!cpu_has_avx2()) GTEST_SKIP() << "this processor lacks the AVX2 level; nothing to compare";
  expect_kernels_agree(scalar_kernels(), avx2_kernels());
}

// The vector levels' arctangent is their own; what the stages read from it (the angle as a float,
// the degrees, the magnitude) must be the scalar build's, whose angle is the C library's, and the
// double itself within an ulp of it. Rows of every kind of difference: smooth, quantised to 8 bits
// (zero differences, edges along rows and columns), nearly flat (tiny and subnormal differences),
// signed zeros only (the library's +-0, +-pi / 2 and +-pi), and arbitrary bit patterns (huge,
// infinite and not-a-number differences take the library's call).
TEST(SimdIdentityTest, GradientsAreTheLibrarysOnEveryLevel) {
  const auto ulps_apart = [](double a, double b) {
    const auto key = [](double d) {
      const auto i = std::bit_cast<std::int64_t>(d);
      return i < 0 ? std::numeric_limits<std::int64_t>::min() - i : i;
    };
    return key(a) > key(b) ? static_cast<std::uint64_t>(key(a) - key(b))
                           : static_cast<std::uint64_t>(key(b) - key(a));
  };
  constexpr std::uint32_t kWidth = 203;  // not a multiple of any level's lanes
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  const std::vector<std::pair<std::string, std::function<float()>>> kinds = {
      {"smooth", [&] { return unit(rng); }},
      {"quantised", [&] { return std::round(unit(rng) * 3.0f) / 255.0f; }},
      {"nearly flat", [&] { return 0.5f + (unit(rng) - 0.5f) * 1e-6f; }},
      {"tiny", [&] { return (unit(rng) - 0.5f) * 1e-38f; }},
      {"signed zeros", [&] { return unit(rng) < 0.5f ? 0.0f : -0.0f; }},
      {"any bits", [&] { return std::bit_cast<float>(static_cast<std::uint32_t>(rng())); }},
  };
  for (const PipelineKernels* level : testing::runnable_kernels()) {
    if (level == &scalar_kernels()) continue;
    for (const auto& [name, sample] : kinds) {
      SCOPED_TRACE(std::string(level->name) + " " + name);
      std::size_t mismatches = 0, far = 0;
      for (int round = 0; round < 200; ++round) {
        std::vector<float> plane(3 * kWidth);
        for (float& v : plane) v = sample();
        // Runs of every length from every start, full vectors and tails alike.
        const std::uint32_t x = 1 + static_cast<std::uint32_t>(round % 9);
        const std::uint32_t count = kWidth - 1 - x - static_cast<std::uint32_t>(round % 13);
        std::vector<PixelGradient> got(count), want(count);
        level->gradients(plane.data(), kWidth, 1, x, count, got.data());
        scalar_kernels().gradients(plane.data(), kWidth, 1, x, count, want.data());
        for (std::uint32_t i = 0; i < count; ++i) {
          const PixelGradient& g = got[i];
          const PixelGradient& w = want[i];
          mismatches +=
              std::bit_cast<std::uint32_t>(static_cast<float>(g.angle)) !=
                  std::bit_cast<std::uint32_t>(static_cast<float>(w.angle)) ||
              std::bit_cast<std::uint32_t>(g.degrees) != std::bit_cast<std::uint32_t>(w.degrees) ||
              std::bit_cast<std::uint32_t>(g.magnitude) != std::bit_cast<std::uint32_t>(w.magnitude);
          const bool nan = std::isnan(w.angle);
          far += nan ? std::bit_cast<std::uint64_t>(g.angle) != std::bit_cast<std::uint64_t>(w.angle)
                     : ulps_apart(g.angle, w.angle) > 1;
        }
      }
      EXPECT_EQ(mismatches, 0u);
      EXPECT_EQ(far, 0u) << "angles more than an ulp from the library's";
    }
  }
}

// The descriptor weights' exponential: the library's floats on every level, for runs of
// consecutive floats where the weights lie (every exponent is in [-1.6, 0]), around the ends of the
// lanes' range and across every binade, and for the special values.
TEST(SimdIdentityTest, ExponentialsAreTheLibrarysOnEveryLevel) {
  std::vector<float> x = {0.0f,
                          -0.0f,
                          1e-45f,
                          -1e-45f,
                          -87.0f,
                          -87.01f,
                          88.0f,
                          88.01f,
                          -103.0f,
                          89.0f,
                          -200.0f,
                          200.0f,
                          -1.5f,
                          -0.125f,
                          std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::max()};
  for (const float start : {-1.6f, -1.0f, -0.5f, -1e-3f, -87.0f, 88.0f})
    for (std::uint32_t b = std::bit_cast<std::uint32_t>(start), i = 0; i < (1u << 16); ++i)
      x.push_back(std::bit_cast<float>(b + i));
  std::mt19937 rng(3);
  for (int i = 0; i < (1 << 16); ++i) x.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(rng())));
  std::vector<float> want(x.size());
  scalar_kernels().exp_floats(x.data(), static_cast<std::uint32_t>(x.size()), want.data());
  for (const PipelineKernels* level : testing::runnable_kernels()) {
    std::vector<float> got(x.size());
    level->exp_floats(x.data(), static_cast<std::uint32_t>(x.size()), got.data());
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < x.size(); ++i)
      mismatches += std::bit_cast<std::uint32_t>(got[i]) != std::bit_cast<std::uint32_t>(want[i]);
    EXPECT_EQ(mismatches, 0u) << level->name;
  }
}

TEST(SimdIdentityTest, Avx2PipelineMatchesReferenceOrder) {
  if (!cpu_has_avx2()) GTEST_SKIP() << "this processor lacks the AVX2 level; nothing to compare";
  for (const ImageCase& c : identity_images()) {
    const GreyImage img = testing::view_of(c.image);
    EXPECT_TRUE(identical(run_pipeline(scalar_kernels(), img), run_pipeline(avx2_kernels(), img))) << c.name;
  }
}

TEST(SimdIdentityTest, Avx512MatchesAvx2) {
  if (!cpu_has_avx512())
    GTEST_SKIP() << "this processor lacks the AVX-512 level (F, BW, CD, DQ, VL with OS support); the AVX-512 "
                    "build cannot run here, AVX2 is still checked against the reference order";
  expect_kernels_agree(avx2_kernels(), avx512_kernels());
  std::size_t total = 0;
  for (const ImageCase& c : identity_images()) {
    const GreyImage img = testing::view_of(c.image);
    const SiftFeatures a = run_pipeline(avx2_kernels(), img);
    EXPECT_TRUE(identical(a, run_pipeline(avx512_kernels(), img))) << c.name;
    total += a.size();
  }
  EXPECT_GT(total, 50u) << "the images must produce keypoints for the comparison to mean something";
}

TEST(SimdIdentityTest, SpreadOverCoresGivesTheSameRows) {
  // The spread extraction builds and scans each octave in bands of rows, hands runs of 64 to 1,024
  // candidates to oneTBB's workers (shorter runs where there are more workers to keep busy), 64
  // runs at a time, each with a gradient cache of its own, and joins their rows in run order. The
  // smooth picture has far more candidates than one such round (checked below), the noisy one a
  // few runs, the small one less than one. Arenas of other sizes cut the runs elsewhere, at
  // lengths that are not whole refinement batches.
  const PipelineKernels& kernels = *testing::runnable_kernels().back();
  const cv::Mat smooth = testing::natural_image(900, 700, 31, /*noise_sigma=*/0.0);
  const std::vector<Octave> octaves = build_octaves(kernels, testing::view_of(smooth));
  EXPECT_GT(CandidateCursor(kernels, octaves.front(), 0).size(), std::size_t{3 * 64 * 1024});
  const ImageCase cases[] = {{"smooth 900x700", smooth},
                             {"natural 640x480", testing::natural_image(640, 480, 32)},
                             {"natural 97x61", testing::natural_image(97, 61, 33)}};
  for (const ImageCase& c : cases) {
    const GreyImage img = testing::view_of(c.image);
    const SiftFeatures alone = run_pipeline(kernels, img, SiftThreads::Caller);
    EXPECT_GT(alone.size(), 0u) << c.name;
    EXPECT_TRUE(identical(alone, run_pipeline(kernels, img, SiftThreads::AllCores))) << c.name;
    for (const int workers : {1, 3, 7}) {
      tbb::task_arena arena(workers);
      EXPECT_TRUE(identical(alone, arena.execute([&] {
        return run_pipeline(kernels, img, SiftThreads::AllCores);
      }))) << c.name
           << " on " << workers << " workers";
    }
  }
}

TEST(SimdIdentityTest, ChosenKeypointsAreDescribedAsWhenAllAre) {
  // With a choice the descriptors are made after every octave is scanned, from the planes kept
  // for them, and only for the chosen keypoints; they must be the very rows of a full extraction.
  // The choices come unsorted, repeated and out of range, as a careless caller's would.
  struct Choice {
    const char* name;
    std::function<std::vector<std::size_t>(std::size_t)> pick;
  };
  const Choice choices[] = {
      {"every third, backwards, with repeats and strays",
       [](std::size_t n) {
         std::vector<std::size_t> out{n, n + 7};
         for (std::size_t i = n; i-- > 0;)
           if (i % 3 == 0) out.insert(out.end(), {i, i});
         return out;
       }},
      {"the last only",
       [](std::size_t n) { return n ? std::vector<std::size_t>{n - 1} : std::vector<std::size_t>{}; }},
      {"none", [](std::size_t) { return std::vector<std::size_t>{}; }},
      {"all",
       [](std::size_t n) {
         std::vector<std::size_t> out(n);
         for (std::size_t i = 0; i < n; ++i) out[i] = i;
         return out;
       }},
  };
  const ImageCase images[] = {{"natural 640x480", testing::natural_image(640, 480, 41)},
                              {"noise 97x61", testing::noise_image(97, 61, 42)}};
  for (const PipelineKernels* k : testing::runnable_kernels()) {
    for (const ImageCase& image : images) {
      const GreyImage img = testing::view_of(image.image);
      const SiftFeatures all = run_pipeline(*k, img);
      ASSERT_GT(all.size(), 3u) << image.name;
      for (const Choice& c : choices) {
        std::size_t seen = 0;
        const KeypointChoice keep = [&](std::span<const SiftFeaturePoint> points) {
          seen = points.size();
          EXPECT_TRUE(std::equal(points.begin(), points.end(), all.keypoints.begin(), all.keypoints.end()))
              << "the choice sees every keypoint of the full result";
          return c.pick(points.size());
        };
        const SiftFeatures expected = keep_chosen(all, keep);
        std::vector<std::size_t> wanted = c.pick(all.size());
        std::sort(wanted.begin(), wanted.end());
        wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
        std::erase_if(wanted, [&](std::size_t i) { return i >= all.size(); });
        ASSERT_EQ(expected.size(), wanted.size()) << c.name;
        for (std::size_t j = 0; j < wanted.size(); ++j) {
          EXPECT_EQ(expected.keypoints[j], all.keypoints[wanted[j]]);
          EXPECT_TRUE(std::ranges::equal(expected.descriptor(j), all.descriptor(wanted[j])));
        }
        for (const SiftThreads threads : {SiftThreads::Caller, SiftThreads::AllCores}) {
          const SiftFeatures chosen = run_pipeline(*k, img, threads, &keep);
          EXPECT_EQ(seen, all.size());
          EXPECT_TRUE(identical(chosen, expected)) << k->name << " " << image.name << " " << c.name
                                                   << (threads == SiftThreads::AllCores ? " spread" : "");
        }
      }
    }
  }
}

// The choice of the strongest orients only the extrema whose keypoints it keeps, in runs: it must
// give what the rule written out gives over every keypoint, at limits that cut between the peaks
// of one extremum and where many contrasts are equal (a repeated tile: the earlier one is kept).
TEST(SimdIdentityTest, StrongestKeypointsAreThoseOfTheRuleWrittenOut) {
  const auto rule = [](std::span<const SiftFeaturePoint> points, std::size_t limit) {
    std::vector<std::size_t> order(points.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return std::fabs(points[a].response) > std::fabs(points[b].response);
    });
    order.resize(std::min(limit, order.size()));
    std::sort(order.begin(), order.end());
    return order;
  };
  cv::Mat tiled(240, 320, CV_8UC1);
  const cv::Mat tile = testing::natural_image(40, 40, 7, 0.0);
  for (int y = 0; y < tiled.rows; y += 40)
    for (int x = 0; x < tiled.cols; x += 40) tile.copyTo(tiled(cv::Rect(x, y, 40, 40)));
  const ImageCase images[] = {{"natural 640x480", testing::natural_image(640, 480, 43)},
                              {"tiled 320x240", tiled}};
  const PipelineKernels& kernels = *testing::runnable_kernels().back();
  for (const ImageCase& image : images) {
    const GreyImage img = testing::view_of(image.image);
    const SiftFeatures all = run_pipeline(kernels, img);
    ASSERT_GT(all.size(), 20u) << image.name;
    const std::vector<std::size_t> by_strength = [&] {
      std::vector<std::size_t> order = rule(all.keypoints, all.size());
      std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return std::fabs(all.keypoints[a].response) > std::fabs(all.keypoints[b].response);
      });
      return order;
    }();
    // A limit that keeps an extremum's first peak and drops its next one.
    std::size_t split = 0;
    for (std::size_t k = 1; k < by_strength.size() && split == 0; ++k) {
      const SiftFeaturePoint& a = all.keypoints[by_strength[k - 1]];
      const SiftFeaturePoint& b = all.keypoints[by_strength[k]];
      if (a.x == b.x && a.y == b.y && a.size == b.size && a.response == b.response) split = k;
    }
    ASSERT_GT(split, 0u) << image.name << ": no extremum with two peaks";
    std::size_t ties = 0;
    for (std::size_t k = 1; k < by_strength.size(); ++k)
      ties += all.keypoints[by_strength[k - 1]].response == all.keypoints[by_strength[k]].response;
    if (image.name.starts_with("tiled")) {
      ASSERT_GT(ties, all.size() / 4) << "the tiles repeat their extrema's contrasts";
    }
    for (const std::size_t limit : {std::size_t{0}, std::size_t{1}, split, all.size() / 2, all.size() - 1,
                                    all.size(), all.size() + 5}) {
      const std::vector<std::size_t> wanted = rule(all.keypoints, limit);
      const SiftFeatures expected =
          keep_chosen(all, [&](std::span<const SiftFeaturePoint>) { return wanted; });
      EXPECT_TRUE(identical(keep_chosen(all, strongest_keypoints(limit)), expected))
          << image.name << " limit " << limit << ": the choice itself";
      const KeypointChoice choice = strongest_keypoints(limit);
      for (const SiftThreads threads : {SiftThreads::Caller, SiftThreads::AllCores})
        EXPECT_TRUE(identical(run_pipeline(kernels, img, threads, &choice), expected))
            << image.name << " limit " << limit << (threads == SiftThreads::AllCores ? " spread" : "");
    }
  }
}

TEST(SimdIdentityTest, PlanesAndScanInBandsKeepTheirBits) {
  // Spread, a plane is built in bands of 64 rows and an octave scanned in bands of 32 centre rows,
  // each band reading the rows around it once more: heights of one band and a row more, a last
  // band of one row, planes lower than the blur's reach, and octaves of several scan blocks.
  const PipelineKernels& kernels = *testing::runnable_kernels().back();
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {
      {37, 64}, {37, 65}, {50, 129}, {19, 200}, {300, 3}};
  std::uint32_t seed = 300;
  for (auto [w, h] : sizes) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const Plane src = random_plane(w, h, seed++);
    EXPECT_TRUE(same_bits(resize_plane(kernels, src, 2 * w, 2 * h, false),
                          resize_plane(kernels, src, 2 * w, 2 * h, false, /*spread=*/true)));
    EXPECT_TRUE(same_bits(resize_plane(kernels, src, w / 2, h / 2, true),
                          resize_plane(kernels, src, w / 2, h / 2, true, /*spread=*/true)));
    for (float sigma : {1.2489996f, 3.09001565f}) {
      Plane sa, sb;
      EXPECT_TRUE(
          same_bits(gaussian_blur(kernels, src, sigma, sa), gaussian_blur(kernels, src, sigma, sb, true)))
          << sigma;
    }
  }
  const ImageCase images[] = {{"natural 160x97", testing::natural_image(160, 97, 7)},
                              {"natural 900x100", testing::natural_image(900, 100, 8)}};
  for (const ImageCase& c : images) {
    const std::vector<Octave> octaves = build_octaves(kernels, testing::view_of(c.image));
    for (std::uint32_t o = 0; o < octaves.size(); ++o) {
      CandidateCursor alone(kernels, octaves[o], o), spread(kernels, octaves[o], o, /*spread=*/true);
      std::vector<Candidate> a(alone.size() + 1), b(spread.size() + 1);
      a.resize(alone.next(a));
      b.resize(spread.next(b));
      EXPECT_EQ(a, b) << c.name << " octave " << o;
      if (o == 0) {
        EXPECT_GT(a.size(), 20u) << c.name;
      }
    }
  }
}

TEST(SimdIdentityTest, OutputShapes) {
  for (const PipelineKernels* k : testing::runnable_kernels()) {
    for (auto [w, h] : {std::pair{0, 0}, {1, 0}, {0, 1}, {1, 1}, {9, 9}}) {
      const cv::Mat img = w && h ? testing::noise_image(w, h, 1) : cv::Mat();
      const GreyImage view{
          static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), {img.data, img.total()}};
      const SiftFeatures f = run_pipeline(*k, view);
      EXPECT_TRUE(f.keypoints.empty()) << k->name << " " << w << "x" << h;
      EXPECT_TRUE(f.descriptors.empty());
    }
    const SiftFeatures f = run_pipeline(*k, testing::view_of(testing::natural_image(120, 90, 3)));
    EXPECT_GT(f.size(), 0u);
    EXPECT_EQ(f.descriptors.size(), f.size() * kDescriptorBytes) << k->name;
    for (const SiftFeaturePoint& p : f.keypoints) {
      EXPECT_GT(p.angle, 0.0f);
      EXPECT_LE(p.angle, 360.0f);
      EXPECT_GT(p.response * 3.0f, 0.04f);
      EXPECT_GE(p.x, 0.0f);
      EXPECT_LT(p.x, 120.0f);
    }
  }
}

}  // namespace
}  // namespace sift_simd::pipeline
