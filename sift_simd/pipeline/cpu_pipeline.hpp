#pragma once
// The whole CPU pipeline for one image with a given set of vector kernels.

#include "sift_simd/pipeline/kernels.hpp"
#include "sift_simd/sift.hpp"

namespace sift_simd::pipeline {

// Scale space, extrema, refinement, orientation and descriptors. Keypoints come ordered by
// octave, candidate scale, row, column and orientation peak, with positions and sizes in input
// pixels. The result depends only on the image, never on the kernels' lane width.
// Re-entrant. With SiftThreads::AllCores the keypoints of each octave are worked out on oneTBB's
// workers, with the same result. Precondition: pixels.size() >= width * height.
SiftFeatures run_pipeline(const PipelineKernels& kernels, const GreyImage& image,
                          SiftThreads threads = SiftThreads::Caller);

}  // namespace sift_simd::pipeline
