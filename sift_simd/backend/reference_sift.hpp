#pragma once
// The Fallback backend: a published SIFT implementation (OpenCV's) behind our record shapes.

#include "sift_simd/sift.hpp"

namespace sift_simd::backend {

// Keypoints in input pixels with one 128-byte descriptor each, in the extractor's own order and
// with no limit on their number. Never fails: an error inside the extractor is logged as a
// warning and gives an empty result. Thread-safe.
SiftFeatures run_reference_sift(const GreyImage& image);

}  // namespace sift_simd::backend
