#pragma once
// The Fallback backend: a published SIFT implementation (OpenCV's) behind our record shapes. OpenCV
// and what it brings (BLAS, LAPACK, its X11 and GL dispatch) live in the module
// vandrelle-sift-reference.so, loaded by the first extraction the Fallback backend serves (beside the
// executable or in <prefix>/lib/vandrelle); a program that links vandrelle_sift_reference, as every
// user of this library but the daemon's executable does, has the extractor in itself.

#include <string>

#include "sift_simd/sift.hpp"

namespace sift_simd::backend {

// Keypoints in input pixels with one 128-byte descriptor each, in the extractor's own order and
// with no limit on their number. Never fails: an error inside the extractor, or a module that
// cannot be loaded, is logged as a warning and gives an empty result. Thread-safe.
SiftFeatures run_reference_sift(const GreyImage& image);

inline constexpr const char* kReferenceModuleName = "vandrelle-sift-reference.so";
inline constexpr const char* kReferenceEntryName = "vandrelle_reference_sift";

}  // namespace sift_simd::backend

// The extractor itself: true with the features in `out`, false with the extractor's error in
// `error`.
extern "C" bool vandrelle_reference_sift(const sift_simd::GreyImage& image, sift_simd::SiftFeatures& out,
                                         std::string& error);
