#pragma once
// The second stage: extrema of the difference planes across space and scale, and their
// refinement to sub-sample position and scale with the contrast and edge tests.

#include <cstdint>
#include <optional>
#include <vector>

#include "sift_simd/pipeline/gradient_cache.hpp"
#include "sift_simd/pipeline/kernels.hpp"
#include "sift_simd/pipeline/keypoint.hpp"
#include "sift_simd/pipeline/orientation.hpp"
#include "sift_simd/pipeline/plane.hpp"

namespace sift_simd::pipeline {

// No candidate and no refined position lies closer than this to an octave edge.
inline constexpr std::uint32_t kImageBorder = 5;

struct Candidate {
  std::uint32_t octave;
  std::uint32_t scale;  // 1..3, the middle difference plane
  std::uint32_t x;
  std::uint32_t y;
  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// The 27-sample test at (s, x, y): v = dog[s](x, y) is a candidate when v > 0 and no sample of
// dog[s-1..s+1] around it is greater, or v < 0 and none is smaller. NaN samples are ignored;
// v = 0 or NaN never qualifies. Precondition: 1 <= s <= 3 and (x, y) at least one sample inside.
bool is_extremum_scalar(const Octave& octave, std::uint32_t s, std::uint32_t x, std::uint32_t y);

// Candidates of one octave ordered by scale, then row, then column. Octaves narrower or lower
// than 2 * kImageBorder give none.
std::vector<Candidate> scan_octave_extrema(const PipelineKernels& kernels, const Octave& octave,
                                           std::uint32_t octave_index);

// Interpolates the candidate's position and scale (at most 5 steps), then applies the contrast
// test (3 * contrast <= 0.04 drops it) and the edge test (principal-curvature ratio 10). Gives the
// refined extremum with its geometry in the doubled frame, or nothing when it is dropped.
std::optional<RefinedExtremum> refine_candidate(const Octave& octave, const Candidate& candidate);

// Refines one candidate; when it converges inside the octave and passes the contrast and edge
// tests, appends its keypoints (one per orientation peak, see orientation.hpp) to `out`.
void refine_extremum(const Octave& octave, const Candidate& candidate, GradientCache& cache,
                     std::vector<SiftKeyPoint>& out);

}  // namespace sift_simd::pipeline
