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
// With `keep`, every keypoint is found first and only the chosen ones are described: the octaves'
// three middle Gaussian planes, which the descriptors read, are kept until then. A choice made by
// strongest_keypoints is made before orientations instead: only the extrema of the keypoints it
// keeps are oriented, with the same result.
SiftFeatures run_pipeline(const PipelineKernels& kernels, const GreyImage& image,
                          SiftThreads threads = SiftThreads::Caller, const KeypointChoice* keep = nullptr);

// What strongest_keypoints holds, so that run_pipeline can tell it from other choices.
struct StrongestChoice {
  std::size_t limit = 0;
  std::vector<std::size_t> operator()(std::span<const SiftFeaturePoint> points) const;
};

// The positions `keep` picks among `points`: ascending, each once, in range.
std::vector<std::size_t> chosen_positions(const KeypointChoice& keep,
                                          std::span<const SiftFeaturePoint> points);
// `features` with only the keypoints `keep` picks, and their descriptors.
SiftFeatures keep_chosen(SiftFeatures features, const KeypointChoice& keep);

}  // namespace sift_simd::pipeline
