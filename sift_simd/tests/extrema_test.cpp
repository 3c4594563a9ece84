#include "sift_simd/pipeline/extrema.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "sift_simd/pipeline/scale_space.hpp"
#include "sift_simd/tests/kernel_levels.hpp"
#include "sift_simd/tests/test_images.hpp"

namespace sift_simd::pipeline {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

Octave zero_octave(std::uint32_t w, std::uint32_t h) {
  Octave o;
  o.width = w;
  o.height = h;
  for (Plane& g : o.gauss) {
    g = Plane(w, h);
    std::fill(g.data(), g.data() + g.size(), 0.0f);
  }
  return o;
}

float& at(Plane& p, std::uint32_t x, std::uint32_t y) { return p.data()[std::size_t{y} * p.width + x]; }

// Every position that passes the direct 27-sample test, in the order the scan must give.
std::vector<Candidate> brute_force(const Octave& o, std::uint32_t index) {
  std::vector<Candidate> out;
  if (o.width < 10 || o.height < 10) return out;
  for (std::uint32_t s = 1; s <= 3; ++s)
    for (std::uint32_t y = 5; y < o.height - 5; ++y)
      for (std::uint32_t x = 5; x < o.width - 5; ++x)
        if (is_extremum_scalar(o, s, x, y)) out.push_back({index, s, x, y});
  return out;
}

TEST(ExtremumTest, ScalarTestTable) {
  // Centre (6, 6) of scale 1; the neighbourhood is set through dog[0..2] = gauss[1..3] - gauss[0..2]
  // with gauss[0] = gauss[1] = 0 except where a case writes.
  struct Case {
    const char* name;
    float centre;     // dog[1] at the centre
    float neighbour;  // dog[1] at (7, 6)
    float below;      // dog[0] at (5, 5)
    bool expected;
  };
  const Case cases[] = {
      {"positive peak", 0.5f, 0.25f, 0.0f, true},
      {"equal neighbour keeps it", 0.5f, 0.5f, 0.0f, true},
      {"greater neighbour", 0.5f, 0.75f, 0.0f, false},
      {"greater sample one scale below", 0.5f, 0.0f, 0.75f, false},
      {"NaN neighbour is ignored", 0.5f, kNaN, 0.0f, true},
      {"negative trough", -0.5f, 0.0f, 0.0f, true},
      {"smaller neighbour of a trough", -0.5f, -0.75f, 0.0f, false},
      {"zero never qualifies", 0.0f, 0.0f, 0.0f, false},
      {"NaN centre never qualifies", kNaN, 0.0f, 0.0f, false},
  };
  for (const Case& c : cases) {
    Octave o = zero_octave(13, 13);
    // dog[1] = gauss[2] - gauss[1]; dog[0] = gauss[1] - gauss[0]; dog[2] = gauss[3] - gauss[2].
    at(o.gauss[1], 5, 5) = c.below;
    at(o.gauss[2], 5, 5) = c.below;  // keeps dog[1](5, 5) at 0
    at(o.gauss[3], 5, 5) = c.below;
    at(o.gauss[2], 6, 6) = c.centre;
    at(o.gauss[3], 6, 6) = c.centre;  // dog[2] centre 0
    at(o.gauss[2], 7, 6) = c.neighbour;
    at(o.gauss[3], 7, 6) = c.neighbour;
    EXPECT_EQ(is_extremum_scalar(o, 1, 6, 6), c.expected) << c.name;
  }
  // A plateau, every sample of the 27 equal (or NaN), is no candidate of either sign.
  for (const float v : {0.5f, -0.5f}) {
    Octave o = zero_octave(13, 13);
    for (std::uint32_t k = 0; k < kGaussPlanes; ++k)
      std::fill(o.gauss[k].data(), o.gauss[k].data() + o.gauss[k].size(), v * static_cast<float>(k));
    EXPECT_FALSE(is_extremum_scalar(o, 1, 6, 6)) << v;
    at(o.gauss[1], 7, 7) = kNaN;  // dog[0] and dog[1] NaN there: still nothing but v
    EXPECT_FALSE(is_extremum_scalar(o, 2, 6, 6)) << v;
    at(o.gauss[4], 5, 6) = v * 3.5f;  // dog[3] at (5, 6) a half v nearer zero
    EXPECT_TRUE(is_extremum_scalar(o, 2, 6, 6)) << v;
  }
}

// Gaussian planes with few distinct values (so plateaus and ties are common) and some NaN.
Octave tie_heavy_octave(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Octave o = zero_octave(w, h);
  for (Plane& g : o.gauss)
    for (std::size_t i = 0; i < g.size(); ++i) {
      const std::uint32_t r = rng() % 64;
      g.data()[i] = r == 0 ? kNaN : static_cast<float>(r % 4) * 0.25f;
    }
  return o;
}

TEST(ExtremumTest, EveryBuildsScanEqualsTheDirectTest) {
  struct Size {
    std::uint32_t w, h;
  };
  const Size sizes[] = {{10, 10}, {11, 12}, {12, 11}, {29, 17}, {40, 40}, {780, 13}, {1001, 12}};
  for (std::uint32_t seed = 1; seed <= 3; ++seed) {
    for (const Size& sz : sizes) {
      const Octave o = tie_heavy_octave(sz.w, sz.h, seed);
      const auto expected = brute_force(o, 2);
      if (sz.w > 20 && sz.h > 20) {
        ASSERT_FALSE(expected.empty()) << "fixture without extrema";
      }
      for (const PipelineKernels* k : testing::runnable_kernels())
        ASSERT_EQ(scan_octave_extrema(*k, o, 2), expected)
            << k->name << " " << sz.w << "x" << sz.h << " seed " << seed;
    }
  }
}

TEST(ExtremumTest, CursorBatchesJoinToTheScan) {
  // Batch ends fall inside rows, inside blocks and on block edges; every batch size must join to
  // the full list. The last size is larger than any octave's list.
  const Octave wide = tie_heavy_octave(1001, 14, 5);
  const Octave narrow = tie_heavy_octave(40, 40, 6);
  const Octave empty = tie_heavy_octave(9, 30, 7);
  for (const Octave* o : {&wide, &narrow, &empty}) {
    for (const PipelineKernels* k : testing::runnable_kernels()) {
      const auto expected = scan_octave_extrema(*k, *o, 1);
      for (const std::size_t batch : {1u, 3u, 64u, 100000u}) {
        CandidateCursor cursor(*k, *o, 1);
        ASSERT_EQ(cursor.size(), expected.size());
        std::vector<Candidate> joined;
        std::vector<Candidate> buffer(batch);
        while (const std::size_t n = cursor.next(buffer)) {
          joined.insert(joined.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
          if (n < batch) {
            EXPECT_EQ(cursor.next(buffer), 0u) << "a short batch is the last";
          }
        }
        EXPECT_EQ(joined, expected) << k->name << " " << o->width << "x" << o->height << " batch " << batch;
      }
    }
  }
}

TEST(ExtremumTest, PlateauScanRange) {
  // Each difference plane constant: 0.0625 on the outer two, 0.125 on the middle three. Every
  // scanned position of scales 1 and 3 is a (non-strict) candidate, with a lower plane beside it,
  // and scale 2 is one plateau, which gives none: the count shows the scan range exactly.
  struct Case {
    std::uint32_t w, h;
    std::size_t candidates;
  };
  const Case cases[] = {{10, 20, 0}, {11, 12, 2 * 1 * 2}, {20, 10, 0}, {16, 16, 2 * 6 * 6}};
  const float levels[kGaussPlanes] = {0.0f, 0.0625f, 0.1875f, 0.3125f, 0.4375f, 0.5f};
  for (const Case& c : cases) {
    Octave o = zero_octave(c.w, c.h);
    for (std::uint32_t k = 0; k < kGaussPlanes; ++k)
      std::fill(o.gauss[k].data(), o.gauss[k].data() + o.gauss[k].size(), levels[k]);
    for (const PipelineKernels* k : testing::runnable_kernels()) {
      const auto found = scan_octave_extrema(*k, o, 0);
      EXPECT_EQ(found.size(), c.candidates) << k->name << " " << c.w << "x" << c.h;
      for (const Candidate& cand : found) EXPECT_NE(cand.scale, 2u) << k->name;
      if (c.w == 11) {
        for (const Candidate& cand : found) EXPECT_EQ(cand.x, 5u);
      }
    }
  }
  // Flat planes: zero differences give nothing.
  const Octave flat = zero_octave(40, 40);
  for (const PipelineKernels* k : testing::runnable_kernels())
    EXPECT_TRUE(scan_octave_extrema(*k, flat, 0).empty());
}

TEST(ExtremumTest, OrderIsRowThenColumnAcrossBlocks) {
  Octave o = zero_octave(1000, 20);
  at(o.gauss[2], 900, 7) = 0.5f;  // dog[1] peak at (900, 7), dog[2] trough there
  at(o.gauss[2], 6, 8) = 0.5f;
  for (const PipelineKernels* k : testing::runnable_kernels()) {
    const auto found = scan_octave_extrema(*k, o, 0);
    std::vector<Candidate> scale1;
    std::copy_if(found.begin(), found.end(), std::back_inserter(scale1),
                 [](const Candidate& c) { return c.scale == 1; });
    ASSERT_EQ(scale1.size(), 2u) << k->name;
    EXPECT_EQ(scale1[0], (Candidate{0, 1, 900, 7}));
    EXPECT_EQ(scale1[1], (Candidate{0, 1, 6, 8}));
  }
}

// A symmetric blob at scale 2 centred on (cx, cy): dog[1] = dog[3] = -Q v / 2, dog[2] = Q v with
// Q = 1 at the centre, q_x at the horizontal neighbours, 1/2 at the vertical ones, 1/4 on the
// diagonals. The gradient is zero, so refinement converges at once with contrast v.
Octave blob_octave(float v, float q_x, std::uint32_t cx = 10, std::uint32_t cy = 10) {
  Octave o = zero_octave(21, 21);
  auto put = [&](int dx, int dy, float q) {
    const float value = v * q;
    at(o.gauss[1], cx + dx, cy + dy) = value * 0.5f;
    at(o.gauss[3], cx + dx, cy + dy) = value;
    at(o.gauss[4], cx + dx, cy + dy) = value * 0.5f;
  };
  put(0, 0, 1.0f);
  put(-1, 0, q_x);
  put(1, 0, q_x);
  put(0, -1, 0.5f);
  put(0, 1, 0.5f);
  for (int dx : {-1, 1})
    for (int dy : {-1, 1}) put(dx, dy, 0.25f);
  return o;
}

TEST(RefineTest, SymmetricBlobConvergesWithItsGeometry) {
  const Octave o = blob_octave(0.25f, 0.5f);
  const auto r = refine_candidate(o, Candidate{3, 2, 10, 10});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->scale, 2u);
  EXPECT_EQ(r->x, 10);
  EXPECT_EQ(r->y, 10);
  EXPECT_EQ(r->contrast, 0.25f);
  const float kp_scale = (std::exp2(2.0f / 3.0f) * 0.8f) * 2.0f;
  EXPECT_EQ(r->kp_scale, kp_scale);
  EXPECT_EQ(r->kp_x, 80.0f);  // 2^3 * 10
  EXPECT_EQ(r->kp_y, 80.0f);
  EXPECT_EQ(r->kp_size, 8.0f * kp_scale);
}

TEST(RefineTest, ContrastThresholdIsInclusive) {
  // The smallest v whose 3 v rounds to the single-precision 0.04 is dropped; the next is kept.
  float v = 0.04f / 3.0f;
  while (3.0f * v > 0.04f) v = std::nextafter(v, 0.0f);
  while (3.0f * v < 0.04f) v = std::nextafter(v, 1.0f);
  ASSERT_EQ(3.0f * v, 0.04f);
  EXPECT_FALSE(refine_candidate(blob_octave(v, 0.5f), Candidate{0, 2, 10, 10}).has_value());
  float above = std::nextafter(v, 1.0f);
  while (!(3.0f * above > 0.04f)) above = std::nextafter(above, 1.0f);
  const auto kept = refine_candidate(blob_octave(above, 0.5f), Candidate{0, 2, 10, 10});
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->contrast, above);
}

TEST(RefineTest, RejectsEdgesFlatsAndCandidatesThatLeave) {
  // Nearly flat along x: curvature ratio far above 10.
  EXPECT_FALSE(refine_candidate(blob_octave(0.25f, 31.0f / 32.0f), Candidate{0, 2, 10, 10}).has_value());
  // A plateau: singular Hessian, NaN offsets that never converge.
  Octave plateau = zero_octave(21, 21);
  for (std::uint32_t k = 0; k < kGaussPlanes; ++k)
    std::fill(plateau.gauss[k].data(), plateau.gauss[k].data() + plateau.gauss[k].size(), 0.25f * k);
  EXPECT_FALSE(refine_candidate(plateau, Candidate{0, 2, 10, 10}).has_value());
  // Seen from one column beside its centre, a blob with horizontal neighbours at 3/4 gives an
  // offset of exactly one column: a blob at column 6 pulls the candidate at the border column 5
  // inside; a blob at column 4 pulls it out of the scan range and drops it.
  const Octave shifted = blob_octave(0.25f, 0.75f, 6, 10);
  const auto moved = refine_candidate(shifted, Candidate{0, 2, 5, 10});
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->x, 6);
  const Octave outside = blob_octave(0.25f, 0.75f, 4, 10);
  EXPECT_FALSE(refine_candidate(outside, Candidate{0, 2, 5, 10}).has_value());
}

void expect_same_bits(const std::optional<RefinedExtremum>& a, const std::optional<RefinedExtremum>& b,
                      const Candidate& c) {
  ASSERT_EQ(a.has_value(), b.has_value()) << "scale " << c.scale << " at " << c.x << ", " << c.y;
  if (!a) return;
  const auto bits = [](float f) { return std::bit_cast<std::uint32_t>(f); };
  EXPECT_EQ(a->scale, b->scale);
  EXPECT_EQ(a->x, b->x);
  EXPECT_EQ(a->y, b->y);
  EXPECT_EQ(bits(a->kp_scale), bits(b->kp_scale));
  EXPECT_EQ(bits(a->kp_x), bits(b->kp_x));
  EXPECT_EQ(bits(a->kp_y), bits(b->kp_y));
  EXPECT_EQ(bits(a->kp_size), bits(b->kp_size));
  EXPECT_EQ(bits(a->contrast), bits(b->contrast));
}

TEST(RefineTest, BatchedRefinementEqualsOneAtATime) {
  // Refinement accepts any position inside the border, not only extrema: every position of a
  // window, in row order, gives runs of neighbouring columns with stencils of every kind
  // (converging, moving, dropped, plateaus of the noise-free image); dropping every fourth column
  // breaks the runs. The scan's own lists follow.
  // (The octaves do not depend on the build; the fastest one makes them.)
  const PipelineKernels& kernels = *testing::runnable_kernels().back();
  const cv::Mat noisy = testing::natural_image(160, 120, 22);
  const cv::Mat smooth = testing::natural_image(480, 360, 21, /*noise_sigma=*/0.0);
  std::size_t kept = 0;
  for (const cv::Mat* img : {&noisy, &smooth}) {
    const std::vector<Octave> octaves = build_octaves(kernels, testing::view_of(*img));
    for (std::uint32_t oi = 0; oi < octaves.size(); ++oi) {
      const Octave& o = octaves[oi];
      if (o.width < 2 * kImageBorder || o.height < 2 * kImageBorder) continue;
      std::vector<std::vector<Candidate>> lists(3);
      for (std::uint32_t s = 1; s <= 3; ++s)
        for (std::uint32_t y = 5; y < std::min(o.height - 5, 30u); ++y)
          for (std::uint32_t x = 5; x < o.width - 5; ++x) {
            lists[0].push_back(Candidate{oi, s, x, y});
            if (x % 4 != 3) lists[1].push_back(Candidate{oi, s, x, y});
          }
      lists[2] = scan_octave_extrema(kernels, o, oi);
      for (const std::vector<Candidate>& list : lists) {
        // A length that is no multiple of four leaves a tail outside the vector lanes.
        const std::size_t length = list.size() % 4 == 0 && !list.empty() ? list.size() - 1 : list.size();
        const std::span<const Candidate> candidates(list.data(), length);
        std::vector<std::optional<RefinedExtremum>> batched(candidates.size());
        refine_candidates(o, candidates, batched);
        for (std::size_t i = 0; i < candidates.size(); ++i) {
          expect_same_bits(batched[i], refine_candidate(o, candidates[i]), candidates[i]);
          kept += batched[i].has_value();
        }
      }
    }
  }
  EXPECT_GT(kept, 0u) << "fixture without keypoints";
}

TEST(RefineTest, SurvivorsOnlyCursorHandsOutExactlyTheKeptCandidates) {
  // Refined during the scan, the cursor must keep precisely the candidates that the refinement
  // after it keeps, in their order, on one thread and in bands: a candidate dropped by mistake
  // loses a keypoint, one kept by mistake is refined again and dropped (harmless), so the check
  // is both ways. The noisy pictures give thousands of candidates, wider than one scan block and
  // taller than one band; the smooth one has moving and converging ones.
  const cv::Mat wide = testing::natural_image(900, 140, 31);
  const cv::Mat tall = testing::natural_image(200, 300, 32);
  const cv::Mat smooth = testing::natural_image(480, 360, 21, /*noise_sigma=*/0.0);
  std::size_t candidates = 0, kept = 0;
  for (const PipelineKernels* k : testing::runnable_kernels()) {
    for (const cv::Mat* img : {&wide, &tall, &smooth}) {
      const std::vector<Octave> octaves = build_octaves(*k, testing::view_of(*img));
      for (std::uint32_t oi = 0; oi < octaves.size(); ++oi) {
        const Octave& o = octaves[oi];
        std::vector<Candidate> expected;
        for (const Candidate& c : scan_octave_extrema(*k, o, oi)) {
          ++candidates;
          if (refine_candidate(o, c)) expected.push_back(c);
        }
        kept += expected.size();
        for (const bool spread : {false, true}) {
          CandidateCursor cursor(*k, o, oi, spread, /*survivors_only=*/true);
          ASSERT_EQ(cursor.size(), expected.size()) << k->name << " octave " << oi << " spread " << spread;
          std::vector<Candidate> out(cursor.size() + 1);
          out.resize(cursor.next(out));
          EXPECT_EQ(out, expected) << k->name << " " << img->cols << "x" << img->rows << " octave " << oi
                                   << " spread " << spread;
        }
      }
    }
  }
  EXPECT_GT(kept, 100u) << "fixture with too few keypoints";
  EXPECT_GT(candidates, 20 * kept) << "fixture without the dropped candidates the change is about";
}

}  // namespace
}  // namespace sift_simd::pipeline
