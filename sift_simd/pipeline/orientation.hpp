#pragma once
// The last stage: dominant gradient directions of a refined extremum, and 128-byte descriptors.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "sift_simd/pipeline/gradient_cache.hpp"
#include "sift_simd/pipeline/keypoint.hpp"
#include "sift_simd/pipeline/plane.hpp"

namespace sift_simd::pipeline {

// What refinement hands over: the refined integer position in the octave, the keypoint's scale
// within the octave, and the keypoint's geometry in the doubled frame.
struct RefinedExtremum {
  std::uint32_t octave;
  std::uint32_t scale;
  std::int64_t x;
  std::int64_t y;
  float kp_scale;
  float kp_x;
  float kp_y;
  float kp_size;
  float contrast;
};

// Gradients are read through `cache`; the functions below point it at gauss[scale] of the
// keypoint's octave, named by (octave, scale), so one cache serves one pipeline run. Results do
// not depend on what the cache held before.

// The smoothed 36-bin gradient-direction histogram around the extremum on cache.plane().
void orientation_histogram(GradientCache& cache, const RefinedExtremum& e, float hist[36]);

// Appends one keypoint per histogram peak at 80 % of the maximum or more, in ascending bin order;
// a flat neighbourhood (all-zero histogram) gives none.
void gradient_direction_histogram(const Octave& octave, const RefinedExtremum& e, GradientCache& cache,
                                  std::vector<SiftKeyPoint>& out);

// Half-side of the square a descriptor of this scale (size / 2^octave) reads.
std::int32_t descriptor_radius(float scale);

// The columns xw in [-radius, radius] of the descriptor window's row fy whose rotated coordinates
// xw cos - fy sin and xw sin + fy cos (cos and sin of the orientation over the bin width) may lie
// in (-2.5, 2.5), the descriptor's bin test; {1, 0} when none may. Worked out in double precision
// with a column to spare at either end, so that every column left out fails the test by far more
// than the rounding of its single-precision terms, and the test itself still decides every column
// inside: about half the window's square lies outside the rotated square of bins. A coordinate
// that barely changes along the row (a slope under 1/1000 a column) narrows nothing.
std::pair<std::int64_t, std::int64_t> columns_that_may_pass(float cos_scaled, float sin_scaled, float fy,
                                                            std::int32_t radius);

// The 128 descriptor bytes of one keypoint, read from gauss[kp.scale] of its octave.
void compute_descriptor(const Octave& octave, const SiftKeyPoint& kp, GradientCache& cache,
                        std::span<std::uint8_t, 128> out);

// Normalises a 128-value histogram (cap at 0.2 of the L2 norm, renormalise to 512) into bytes.
void normalize_descriptor(float v[128], std::span<std::uint8_t, 128> out);

}  // namespace sift_simd::pipeline
