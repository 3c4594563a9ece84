#include "sift_simd/pipeline/cpu_pipeline.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <optional>
#include <span>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "sift_simd/pipeline/extrema.hpp"
#include "sift_simd/pipeline/keypoint.hpp"
#include "sift_simd/pipeline/orientation.hpp"
#include "sift_simd/pipeline/scale_space.hpp"

namespace sift_simd::pipeline {
namespace {

constexpr std::size_t kRefineBatch = 64;
// Candidates per task of a spread extraction, at most, and tasks per round: a round's candidates
// are all that is held at once (flat images have millions), and a task is long enough that its own
// gradient cache pays for itself.
constexpr std::size_t kSpreadBlock = 16 * kRefineBatch;
constexpr std::size_t kSpreadRound = 64;
// Tasks per worker a round is cut into at least, while a task keeps one refinement batch: a
// picture of a few thousand keypoints has only a few full blocks an octave, which left most of
// the workers idle while one person waited.
constexpr std::size_t kTasksPerWorker = 4;

struct Described {
  std::vector<SiftKeyPoint> keypoints;
  std::vector<std::uint8_t> descriptors;
};

// Refines the candidates in order, a batch at a time, so that refine_candidates can share vector
// lanes between them, and appends each survivor's keypoints, with their descriptors at once while
// the gradients around it are cached unless `with_descriptors` is false. Every keypoint depends
// only on its candidate and the octave, so the rows come out the same whichever thread runs which
// run of candidates.
void describe_candidates(const Octave& octave, std::span<const Candidate> candidates, GradientCache& cache,
                         Described& out, bool with_descriptors) {
  std::array<std::optional<RefinedExtremum>, kRefineBatch> refined;
  for (std::size_t at = 0; at < candidates.size(); at += kRefineBatch) {
    const std::size_t count = std::min(kRefineBatch, candidates.size() - at);
    refine_candidates(octave, candidates.subspan(at, count), std::span(refined).first(count));
    for (std::size_t c = 0; c < count; ++c) {
      if (!refined[c]) continue;
      const std::size_t first = out.keypoints.size();
      gradient_direction_histogram(octave, *refined[c], cache, out.keypoints);
      if (!with_descriptors) continue;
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

// Candidates per task for a round of `count`: enough tasks for every worker of the arena to take a
// few, none shorter than a refinement batch or longer than a full block. Which task describes
// which candidates changes no row.
std::size_t spread_block(std::size_t count) {
  const auto workers = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  const std::size_t even = (count + workers * kTasksPerWorker - 1) / (workers * kTasksPerWorker);
  return std::clamp(even, kRefineBatch, kSpreadBlock);
}

// The octave's candidates in rounds of blocks; the blocks of a round are described at once on
// oneTBB's workers, and their rows are appended in block order.
void describe_octave_spread(const Octave& octave, CandidateCursor& cursor, Described& out,
                            bool with_descriptors) {
  std::vector<Candidate> round(kSpreadBlock * kSpreadRound);
  for (;;) {
    const std::size_t count = cursor.next(round);
    if (count == 0) return;
    const std::size_t block = spread_block(count);
    const std::size_t blocks = (count + block - 1) / block;
    std::vector<Described> parts(blocks);
    tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t b) {
      GradientCache cache;
      const std::size_t first = b * block;
      describe_candidates(octave,
                          std::span<const Candidate>(round).subspan(first, std::min(block, count - first)),
                          cache, parts[b], with_descriptors);
    });
    for (Described& part : parts) append(out, std::move(part));
  }
}

SiftFeaturePoint input_point(const SiftKeyPoint& kp) {
  return {kp.x * kDeltaMin, kp.y * kDeltaMin, kp.size * kDeltaMin, kp.angle, kp.response};
}

// The descriptors of the chosen keypoints, each from its kept octave, into rows [128 j, 128 j + 128)
// of `out` for the j-th chosen: spread over oneTBB's workers in runs with a gradient cache each,
// the rows do not change.
void describe_chosen(std::span<const Octave> octaves, std::span<const SiftKeyPoint> keypoints,
                     std::span<const std::size_t> chosen, bool spread, std::vector<std::uint8_t>& out) {
  out.resize(chosen.size() * kDescriptorBytes);
  auto run = [&](std::size_t begin, std::size_t end) {
    GradientCache cache;
    for (std::size_t j = begin; j < end; ++j) {
      const SiftKeyPoint& kp = keypoints[chosen[j]];
      compute_descriptor(octaves[kp.octave], kp, cache,
                         std::span<std::uint8_t, 128>(&out[j * kDescriptorBytes], kDescriptorBytes));
    }
  };
  if (!spread) return run(0, chosen.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, chosen.size(), kRefineBatch),
                    [&](const tbb::blocked_range<std::size_t>& r) { run(r.begin(), r.end()); });
}

}  // namespace

std::vector<std::size_t> chosen_positions(const KeypointChoice& keep,
                                          std::span<const SiftFeaturePoint> points) {
  std::vector<std::size_t> chosen = keep(points);
  std::sort(chosen.begin(), chosen.end());
  chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
  chosen.erase(std::lower_bound(chosen.begin(), chosen.end(), points.size()), chosen.end());
  return chosen;
}

SiftFeatures keep_chosen(SiftFeatures features, const KeypointChoice& keep) {
  const std::vector<std::size_t> chosen = chosen_positions(keep, features.keypoints);
  SiftFeatures out;
  out.keypoints.reserve(chosen.size());
  out.descriptors.reserve(chosen.size() * kDescriptorBytes);
  for (const std::size_t i : chosen) {
    out.keypoints.push_back(features.keypoints[i]);
    const auto row = features.descriptor(i);
    out.descriptors.insert(out.descriptors.end(), row.begin(), row.end());
  }
  return out;
}

SiftFeatures run_pipeline(const PipelineKernels& kernels, const GreyImage& image, SiftThreads threads,
                          const KeypointChoice* keep) {
  SiftFeatures result;
  Described described;
  const bool spread = threads == SiftThreads::AllCores;
  const bool with_descriptors = keep == nullptr;
  OctaveBuilder builder(kernels, image, /*with_dog=*/false, spread);
  // Each candidate reads only its own octave, so the octaves are processed one after the other
  // and released early: the keypoints come out in the same order as if every octave were scanned
  // before the first refinement, with a fraction of the memory (octave 0 dominates). Octaves whose
  // descriptors wait for the choice keep the planes those read, gauss[1..3]; gauss[3] also seeds
  // the next octave.
  std::optional<Octave> previous;
  std::vector<Octave> kept;
  kept.reserve(with_descriptors ? 0 : builder.count());
  GradientCache cache;
  std::array<Candidate, kRefineBatch> batch;
  for (std::uint32_t o = 0; o < builder.count(); ++o) {
    const Octave* seed = previous ? &*previous : kept.empty() ? nullptr : &kept.back();
    Octave octave = builder.next(seed);
    previous.reset();
    CandidateCursor cursor(kernels, octave, o, spread);
    if (spread) {
      describe_octave_spread(octave, cursor, described, with_descriptors);
    } else {
      while (const std::size_t count = cursor.next(batch))
        describe_candidates(octave, std::span<const Candidate>(batch).first(count), cache, described,
                            with_descriptors);
    }
    if (!with_descriptors) {
      for (const std::uint32_t k : {0u, 4u, 5u}) octave.gauss[k] = Plane();
      kept.push_back(std::move(octave));
      continue;
    }
    // Only gauss[3] seeds the next octave; the other ten planes go now.
    previous.emplace();
    previous->width = octave.width;
    previous->height = octave.height;
    previous->gauss[kScalesPerOctave] = std::move(octave.gauss[kScalesPerOctave]);
  }
  if (!with_descriptors) {
    std::vector<SiftFeaturePoint> points;
    points.reserve(described.keypoints.size());
    for (const SiftKeyPoint& kp : described.keypoints) points.push_back(input_point(kp));
    const std::vector<std::size_t> chosen = chosen_positions(*keep, points);
    describe_chosen(kept, described.keypoints, chosen, spread, result.descriptors);
    result.keypoints.reserve(chosen.size());
    for (const std::size_t i : chosen) result.keypoints.push_back(points[i]);
    return result;
  }
  assert(described.descriptors.size() == described.keypoints.size() * kDescriptorBytes &&
         "descriptor buffer has the right size");
  result.keypoints.reserve(described.keypoints.size());
  for (const SiftKeyPoint& kp : described.keypoints) result.keypoints.push_back(input_point(kp));
  result.descriptors = std::move(described.descriptors);
  return result;
}

}  // namespace sift_simd::pipeline
