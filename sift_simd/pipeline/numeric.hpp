#pragma once
// Numeric rules shared by every stage of the pipeline. Every build of the pipeline, and the GPU
// port, must give the same bits, so rounding and conversions are spelled out here once instead
// of relying on whatever a cast or std::lround happens to do at the edges (NaN, overflow).
//
// Only the scalar translation units include this header; the per-level vector code never rounds.

#include <cmath>
#include <cstdint>
#include <limits>

namespace sift_simd::pipeline {

// Round to nearest, halfway cases away from zero (2.5 -> 3, -2.5 -> -3). Truncating
// v + copysign(0.49999997, v) gives the same result for every single-precision v and avoids a
// library call per sample on baseline x86-64; large values and NaN take std::round.
inline float round_away(float v) {
  if (std::fabs(v) < 1073741824.0f)  // 2^30: the truncation fits an int32; copysign keeps -0
    return std::copysign(static_cast<float>(static_cast<std::int32_t>(v + std::copysign(0.49999997f, v))), v);
  return std::round(v);
}

// Truncation toward zero, saturating at the bounds of the target; NaN gives 0.
template <class Int>
Int f2i_sat(float v) {
  static_assert(std::numeric_limits<Int>::is_signed);
  if (std::isnan(v)) return 0;
  // Both bounds are powers of two, hence exact in single precision.
  const float upper = -static_cast<float>(std::numeric_limits<Int>::min());
  if (v >= upper) return std::numeric_limits<Int>::max();
  if (v <= static_cast<float>(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
  return static_cast<Int>(v);
}

// Conversion to an index type: truncation, negative values and NaN give 0, values at or above
// the range give the maximum.
template <class UInt>
UInt to_unsigned(float v) {
  static_assert(!std::numeric_limits<UInt>::is_signed);
  if (!(v > 0.0f)) return 0;
  const float upper = static_cast<float>(std::numeric_limits<UInt>::max());  // rounds up to 2^bits
  if (v >= upper) return std::numeric_limits<UInt>::max();
  return static_cast<UInt>(v);
}

}  // namespace sift_simd::pipeline
