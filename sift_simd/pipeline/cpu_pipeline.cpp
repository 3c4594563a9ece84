#include "sift_simd/pipeline/cpu_pipeline.hpp"

#include <array>
#include <cassert>
#include <optional>
#include <span>
#include <vector>

#include "sift_simd/pipeline/extrema.hpp"
#include "sift_simd/pipeline/keypoint.hpp"
#include "sift_simd/pipeline/orientation.hpp"
#include "sift_simd/pipeline/scale_space.hpp"

namespace sift_simd::pipeline {
namespace {

constexpr std::size_t kRefineBatch = 64;

}  // namespace

SiftFeatures run_pipeline(const PipelineKernels& kernels, const GreyImage& image) {
  SiftFeatures result;
  std::vector<SiftKeyPoint> keypoints;
  std::vector<std::uint8_t> descriptors;
  OctaveBuilder builder(kernels, image, /*with_dog=*/false);
  // Each candidate reads only its own octave, so the octaves are processed one after the other
  // and released early: the keypoints come out in the same order as if every octave were scanned
  // before the first refinement, with a fraction of the memory (octave 0 dominates).
  std::optional<Octave> previous;
  GradientCache cache;
  // Candidates are refined a batch at a time, so that refine_candidates can share vector lanes
  // between them; their keypoints and descriptors still follow in candidate order.
  std::array<Candidate, kRefineBatch> batch;
  std::array<std::optional<RefinedExtremum>, kRefineBatch> refined;
  for (std::uint32_t o = 0; o < builder.count(); ++o) {
    Octave octave = builder.next(previous ? &*previous : nullptr);
    previous.reset();
    // A candidate's descriptors follow its refinement at once, while the gradients around it are
    // cached; every descriptor depends only on its keypoint, so the rows are the same as if all
    // keypoints were listed first.
    CandidateCursor cursor(kernels, octave, o);
    while (const std::size_t count = cursor.next(batch)) {
      refine_candidates(octave, std::span(batch).first(count), std::span(refined).first(count));
      for (std::size_t c = 0; c < count; ++c) {
        if (!refined[c]) continue;
        const std::size_t first = keypoints.size();
        gradient_direction_histogram(octave, *refined[c], cache, keypoints);
        descriptors.resize(keypoints.size() * kDescriptorBytes);
        for (std::size_t i = first; i < keypoints.size(); ++i)
          compute_descriptor(octave, keypoints[i], cache,
                             std::span<std::uint8_t, 128>(&descriptors[i * kDescriptorBytes], 128));
      }
    }
    // Only gauss[3] seeds the next octave; the other ten planes go now.
    previous.emplace();
    previous->width = octave.width;
    previous->height = octave.height;
    previous->gauss[kScalesPerOctave] = std::move(octave.gauss[kScalesPerOctave]);
  }
  assert(descriptors.size() == keypoints.size() * kDescriptorBytes && "descriptor buffer has the right size");
  result.keypoints.reserve(keypoints.size());
  for (const SiftKeyPoint& kp : keypoints)
    result.keypoints.push_back(
        SiftFeaturePoint{kp.x * kDeltaMin, kp.y * kDeltaMin, kp.size * kDeltaMin, kp.angle, kp.response});
  result.descriptors = std::move(descriptors);
  return result;
}

}  // namespace sift_simd::pipeline
