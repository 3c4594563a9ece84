#include "sift_simd/pipeline/cpu_pipeline.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <numeric>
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

// How far describe_candidates takes each candidate.
enum class Stage : std::uint8_t {
  Refined,   // the refined extrema only: a choice of the strongest orients the ones it keeps
  Oriented,  // their keypoints: a choice reads them before anything is described
  Complete,  // keypoints and descriptors
};

struct Described {
  std::vector<RefinedExtremum> extrema;  // Stage::Refined
  std::vector<SiftKeyPoint> keypoints;
  std::vector<std::uint8_t> descriptors;
};

// Refines the candidates in order, a batch at a time, so that refine_candidates can share vector
// lanes between them, and appends each survivor (Stage::Refined) or its keypoints, with their
// descriptors at once while the gradients around it are cached (Stage::Complete). Every keypoint
// depends only on its candidate and the octave, so the rows come out the same whichever thread
// runs which run of candidates.
void describe_candidates(const Octave& octave, std::span<const Candidate> candidates, GradientCache& cache,
                         Described& out, Stage stage) {
  std::array<std::optional<RefinedExtremum>, kRefineBatch> refined;
  const bool with_descriptors = stage == Stage::Complete;
  for (std::size_t at = 0; at < candidates.size(); at += kRefineBatch) {
    const std::size_t count = std::min(kRefineBatch, candidates.size() - at);
    refine_candidates(octave, candidates.subspan(at, count), std::span(refined).first(count));
    for (std::size_t c = 0; c < count; ++c) {
      if (!refined[c]) continue;
      if (stage == Stage::Refined) {
        out.extrema.push_back(*refined[c]);
        continue;
      }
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
  to.extrema.insert(to.extrema.end(), from.extrema.begin(), from.extrema.end());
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
void describe_octave_spread(const PipelineKernels& kernels, const Octave& octave, CandidateCursor& cursor,
                            Described& out, Stage stage) {
  std::vector<Candidate> round(kSpreadBlock * kSpreadRound);
  for (;;) {
    const std::size_t count = cursor.next(round);
    if (count == 0) return;
    const std::size_t block = spread_block(count);
    const std::size_t blocks = (count + block - 1) / block;
    std::vector<Described> parts(blocks);
    tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t b) {
      GradientCache cache(kernels);
      const std::size_t first = b * block;
      describe_candidates(octave,
                          std::span<const Candidate>(round).subspan(first, std::min(block, count - first)),
                          cache, parts[b], stage);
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
void describe_chosen(const PipelineKernels& kernels, std::span<const Octave> octaves,
                     std::span<const SiftKeyPoint> keypoints, std::span<const std::size_t> chosen,
                     bool spread, std::vector<std::uint8_t>& out) {
  out.resize(chosen.size() * kDescriptorBytes);
  auto run = [&](std::size_t begin, std::size_t end) {
    GradientCache cache(kernels);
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

float strength(float response) {
  const float r = std::fabs(response);
  return std::isnan(r) ? 0.0f : r;
}

// The keypoints of the `limit` strongest, from the refined extrema of every octave in the
// pipeline's order. Keypoints of one extremum share its contrast and lie side by side in the
// result, so ordering keypoints by strength, then position, is ordering the extrema by strength,
// then position, each followed by its peaks in ascending order: the first `limit` of that order
// are the choice, and only their extrema need orientations. They are oriented a run at a time of
// as many extrema as keypoints are still missing (one gives none, one or several), each run in
// the pipeline's order so that neighbours share cached gradients. Returns them in the pipeline's
// order.
std::vector<SiftKeyPoint> strongest_keypoints_of(const PipelineKernels& kernels,
                                                 std::span<const Octave> octaves,
                                                 std::span<const RefinedExtremum> extrema, std::size_t limit,
                                                 bool spread) {
  std::vector<std::size_t> order(extrema.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return strength(extrema[a].contrast) > strength(extrema[b].contrast);
  });
  struct Taken {
    std::size_t extremum;
    std::vector<SiftKeyPoint> peaks;
  };
  std::vector<Taken> taken;
  std::size_t kept = 0;
  std::size_t next = 0;
  while (kept < limit && next < order.size()) {
    const std::size_t run = std::min(limit - kept, order.size() - next);
    std::vector<std::size_t> members(order.begin() + static_cast<std::ptrdiff_t>(next),
                                     order.begin() + static_cast<std::ptrdiff_t>(next + run));
    std::sort(members.begin(), members.end());
    std::vector<std::vector<SiftKeyPoint>> peaks(run);
    const auto orient = [&](std::size_t begin, std::size_t end) {
      GradientCache cache(kernels);
      for (std::size_t m = begin; m < end; ++m) {
        const RefinedExtremum& e = extrema[members[m]];
        gradient_direction_histogram(octaves[e.octave], e, cache, peaks[m]);
      }
    };
    if (spread) {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, run, kRefineBatch),
                        [&](const tbb::blocked_range<std::size_t>& r) { orient(r.begin(), r.end()); });
    } else {
      orient(0, run);
    }
    // Back in the order of strength, up to the limit; the last one taken may lose its later peaks.
    std::vector<std::size_t> slot_of(run);
    std::iota(slot_of.begin(), slot_of.end(), std::size_t{0});
    std::sort(slot_of.begin(), slot_of.end(), [&](std::size_t a, std::size_t b) {
      const float sa = strength(extrema[members[a]].contrast), sb = strength(extrema[members[b]].contrast);
      return sa != sb ? sa > sb : members[a] < members[b];
    });
    for (std::size_t k = 0; k < run && kept < limit; ++k) {
      std::vector<SiftKeyPoint>& p = peaks[slot_of[k]];
      if (p.empty()) continue;
      if (p.size() > limit - kept) p.resize(limit - kept);
      kept += p.size();
      taken.push_back({members[slot_of[k]], std::move(p)});
    }
    next += run;
  }
  std::sort(taken.begin(), taken.end(),
            [](const Taken& a, const Taken& b) { return a.extremum < b.extremum; });
  std::vector<SiftKeyPoint> out;
  out.reserve(kept);
  for (const Taken& t : taken) out.insert(out.end(), t.peaks.begin(), t.peaks.end());
  return out;
}

}  // namespace

std::vector<std::size_t> StrongestChoice::operator()(std::span<const SiftFeaturePoint> points) const {
  std::vector<std::size_t> order(points.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  if (limit >= order.size()) return order;
  std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(limit), order.end(),
                   [&](std::size_t a, std::size_t b) {
                     const float sa = strength(points[a].response), sb = strength(points[b].response);
                     return sa != sb ? sa > sb : a < b;
                   });
  order.resize(limit);
  std::sort(order.begin(), order.end());
  return order;
}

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
  const StrongestChoice* strongest = keep ? keep->target<StrongestChoice>() : nullptr;
  const Stage stage = with_descriptors ? Stage::Complete : strongest ? Stage::Refined : Stage::Oriented;
  OctaveBuilder builder(kernels, image, /*with_dog=*/false, spread);
  // Each candidate reads only its own octave, so the octaves are processed one after the other
  // and released early: the keypoints come out in the same order as if every octave were scanned
  // before the first refinement, with a fraction of the memory (octave 0 dominates). Octaves whose
  // descriptors wait for the choice keep the planes those read, gauss[1..3] (the orientations of a
  // choice of the strongest read them too); gauss[3] also seeds the next octave.
  std::optional<Octave> previous;
  std::vector<Octave> kept;
  kept.reserve(with_descriptors ? 0 : builder.count());
  GradientCache cache(kernels);
  std::array<Candidate, kRefineBatch> batch;
  for (std::uint32_t o = 0; o < builder.count(); ++o) {
    const Octave* seed = previous ? &*previous : kept.empty() ? nullptr : &kept.back();
    Octave octave = builder.next(seed);
    previous.reset();
    CandidateCursor cursor(kernels, octave, o, spread, /*survivors_only=*/true);
    if (spread) {
      describe_octave_spread(kernels, octave, cursor, described, stage);
    } else {
      while (const std::size_t count = cursor.next(batch))
        describe_candidates(octave, std::span<const Candidate>(batch).first(count), cache, described, stage);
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
  if (strongest != nullptr) {
    const std::vector<SiftKeyPoint> chosen =
        strongest_keypoints_of(kernels, kept, described.extrema, strongest->limit, spread);
    std::vector<std::size_t> all(chosen.size());
    std::iota(all.begin(), all.end(), std::size_t{0});
    describe_chosen(kernels, kept, chosen, all, spread, result.descriptors);
    result.keypoints.reserve(chosen.size());
    for (const SiftKeyPoint& kp : chosen) result.keypoints.push_back(input_point(kp));
    return result;
  }
  if (!with_descriptors) {
    std::vector<SiftFeaturePoint> points;
    points.reserve(described.keypoints.size());
    for (const SiftKeyPoint& kp : described.keypoints) points.push_back(input_point(kp));
    const std::vector<std::size_t> chosen = chosen_positions(*keep, points);
    describe_chosen(kernels, kept, described.keypoints, chosen, spread, result.descriptors);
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
