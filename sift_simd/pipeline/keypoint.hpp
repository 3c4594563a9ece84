#pragma once
// The pipeline's internal keypoint, in the doubled image's frame.

#include <cstdint>

namespace sift_simd::pipeline {

// octave and scale select the Gaussian plane gauss[scale] of that octave; x, y and size are in
// the doubled image's frame (octave coordinates times 2^octave); angle in degrees in (0, 360];
// response is the extremum's contrast.
struct SiftKeyPoint {
  std::uint32_t octave = 0;
  std::uint32_t scale = 0;
  float x = 0;
  float y = 0;
  float size = 0;
  float angle = 0;
  float response = 0;
};

// The factor from the doubled frame back to input pixels.
inline constexpr float kDeltaMin = 0.5f;

}  // namespace sift_simd::pipeline
