#include "sift_simd/pipeline/cpu_pipeline.hpp"

#include <array>
#include <cassert>
#include <optional>
#include <span>
#include <vector>

#include <tbb/parallel_for.h>

#include "sift_simd/pipeline/extrema.hpp"
#include "sift_simd/pipeline/keypoint.hpp"
#include "sift_simd/pipeline/orientation.hpp"
#include "sift_simd/pipeline/scale_space.hpp"

namespace sift_simd::pipeline {
namespace {

constexpr std::size_t kRefineBatch = 64;
// Candidates per task of a spread extraction, and tasks per round: a round's candidates are all
// that is held at once (flat images have millions), and a task is long enough that its own
// gradient cache pays for itself.
constexpr std::size_t kSpreadBlock = 16 * kRefineBatch;
constexpr std::size_t kSpreadRound = 64;

struct Described {
  std::vector<SiftKeyPoint> keypoints;
  std::vector<std::uint8_t> descriptors;
};

// Refines the candidates in order, a batch at a time, so that refine_candidates can share vector
// lanes between them, and appends each survivor's keypoints and descriptors at once, while the
// gradients around it are cached. Every keypoint depends only on its candidate and the octave, so
// the rows come out the same whichever thread runs which run of candidates.
void describe_candidates(const Octave& octave, std::span<const Candidate> candidates, GradientCache& cache,
                         Described& out) {
  std::array<std::optional<RefinedExtremum>, kRefineBatch> refined;
  for (std::size_t at = 0; at < candidates.size(); at += kRefineBatch) {
    const std::size_t count = std::min(kRefineBatch, candidates.size() - at);
    refine_candidates(octave, candidates.subspan(at, count), std::span(refined).first(count));
    for (std::size_t c = 0; c < count; ++c) {
      if (!refined[c]) continue;
      const std::size_t first = out.keypoints.size();
      gradient_direction_histogram(octave, *refined[c], cache, out.keypoints);
      out.descriptors.resize(out.keypoints.size() * kDescriptorBytes);
      for (std::size_t i = first; i < out.keypoints.size(); ++i)
        compute_descriptor(octave, out.keypoints[i], cache,
                           std::span<std::uint8_t, 128>(&out.descriptors[i * kDescriptorBytes], 128));
    }
  }
}

void append(Described& to, Described&& from) {
  to.keypoints.insert(to.keypoints.end(), from.keypoints.begin(), from.keypoints.end());
  to.descriptors.insert(to.descriptors.end(), from.descriptors.begin(), from.descriptors.end());
}

// The octave's candidates in rounds of blocks; the blocks of a round are described at once on
// oneTBB's workers, and their rows are appended in block order.
void describe_octave_spread(const Octave& octave, CandidateCursor& cursor, Described& out) {
  std::vector<Candidate> round(kSpreadBlock * kSpreadRound);
  for (;;) {
    const std::size_t count = cursor.next(round);
    if (count == 0) return;
    const std::size_t blocks = (count + kSpreadBlock - 1) / kSpreadBlock;
    std::vector<Described> parts(blocks);
    tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t b) {
      GradientCache cache;
      const std::size_t first = b * kSpreadBlock;
      describe_candidates(
          octave, std::span<const Candidate>(round).subspan(first, std::min(kSpreadBlock, count - first)),
          cache, parts[b]);
    });
    for (Described& part : parts) append(out, std::move(part));
  }
}

}  // namespace

SiftFeatures run_pipeline(const PipelineKernels& kernels, const GreyImage& image, SiftThreads threads) {
  SiftFeatures result;
  Described described;
  const bool spread = threads == SiftThreads::AllCores;
  OctaveBuilder builder(kernels, image, /*with_dog=*/false, spread);
  // Each candidate reads only its own octave, so the octaves are processed one after the other
  // and released early: the keypoints come out in the same order as if every octave were scanned
  // before the first refinement, with a fraction of the memory (octave 0 dominates).
  std::optional<Octave> previous;
  GradientCache cache;
  std::array<Candidate, kRefineBatch> batch;
  for (std::uint32_t o = 0; o < builder.count(); ++o) {
    Octave octave = builder.next(previous ? &*previous : nullptr);
    previous.reset();
    CandidateCursor cursor(kernels, octave, o, spread);
    if (spread) {
      describe_octave_spread(octave, cursor, described);
    } else {
      while (const std::size_t count = cursor.next(batch))
        describe_candidates(octave, std::span<const Candidate>(batch).first(count), cache, described);
    }
    // Only gauss[3] seeds the next octave; the other ten planes go now.
    previous.emplace();
    previous->width = octave.width;
    previous->height = octave.height;
    previous->gauss[kScalesPerOctave] = std::move(octave.gauss[kScalesPerOctave]);
  }
  assert(described.descriptors.size() == described.keypoints.size() * kDescriptorBytes &&
         "descriptor buffer has the right size");
  result.keypoints.reserve(described.keypoints.size());
  for (const SiftKeyPoint& kp : described.keypoints)
    result.keypoints.push_back(
        SiftFeaturePoint{kp.x * kDeltaMin, kp.y * kDeltaMin, kp.size * kDeltaMin, kp.angle, kp.response});
  result.descriptors = std::move(described.descriptors);
  return result;
}

}  // namespace sift_simd::pipeline
