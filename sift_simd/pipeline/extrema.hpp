#pragma once
// The second stage: extrema of the difference planes across space and scale, and their
// refinement to sub-sample position and scale with the contrast and edge tests.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sift_simd/pipeline/kernels.hpp"
#include "sift_simd/pipeline/orientation.hpp"
#include "sift_simd/pipeline/plane.hpp"

namespace sift_simd::pipeline {

// No candidate and no refined position lies closer than this to an octave edge.
inline constexpr std::uint32_t kImageBorder = 5;

struct Candidate {
  std::uint32_t octave;
  std::uint32_t scale;  // 1..3, the middle difference plane
  std::uint32_t x;
  std::uint32_t y;
  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// The 27-sample test at (s, x, y): v = dog[s](x, y) is a candidate when v > 0 and no sample of
// dog[s-1..s+1] around it is greater, or v < 0 and none is smaller. NaN samples are ignored;
// v = 0 or NaN never qualifies, and neither does a plateau, where every sample equals v: its
// gradient and Hessian are zero, so its offsets are NaN and the refinement would drop it at
// once (the flat areas of drawn pictures and screenshots give millions of these).
// Precondition: 1 <= s <= 3 and (x, y) at least one sample inside.
bool is_extremum_scalar(const Octave& octave, std::uint32_t s, std::uint32_t x, std::uint32_t y);

// Candidates of one octave ordered by scale, then row, then column. Octaves narrower or lower
// than 2 * kImageBorder give none.
std::vector<Candidate> scan_octave_extrema(const PipelineKernels& kernels, const Octave& octave,
                                           std::uint32_t octave_index);

// The same candidates in the same order, handed out a batch at a time, so that the octave's whole
// list (flat images have millions of candidates) is never stored. Scans on construction (spread:
// in bands of rows on oneTBB's workers); reads nothing of the octave afterwards. Not thread-safe.
// With `survivors_only`, only the candidates that refine_candidate keeps, still in that order:
// each is refined while the scan has just read the rows around it, and the rest are never stored.
// The noise of a JPEG's flat areas gives an 800 px picture over a million candidates in octave 0,
// nearly all dropped; refined after the scan, they read the octave's planes (tens of MiB) from
// memory once more.
class CandidateCursor {
 public:
  CandidateCursor(const PipelineKernels& kernels, const Octave& octave, std::uint32_t octave_index,
                  bool spread = false, bool survivors_only = false);
  ~CandidateCursor();
  CandidateCursor(const CandidateCursor&) = delete;
  CandidateCursor& operator=(const CandidateCursor&) = delete;

  // How many candidates the octave has, handed out or not.
  std::size_t size() const;
  // Writes the next candidates to the front of `out` and returns how many: out.size() until
  // fewer are left, 0 once all are out.
  std::size_t next(std::span<Candidate> out);

 private:
  struct Rep;
  // The scan's ExtremumSink; context is the Rep.
  static void collect(void* context, std::uint32_t scale, std::uint32_t y, std::uint32_t x);
  std::unique_ptr<Rep> rep_;
};

// Interpolates the candidate's position and scale (at most 5 steps), then applies the contrast
// test (3 * contrast <= 0.04 drops it) and the edge test (principal-curvature ratio 10). Gives the
// refined extremum with its geometry in the doubled frame, or nothing when it is dropped.
std::optional<RefinedExtremum> refine_candidate(const Octave& octave, const Candidate& candidate);

// out[i] = refine_candidate(octave, candidates[i]) for every i, faster than one call at a time:
// the first evaluations of neighbouring candidates share vector lanes (the bits do not change).
// Precondition: out.size() == candidates.size().
void refine_candidates(const Octave& octave, std::span<const Candidate> candidates,
                       std::span<std::optional<RefinedExtremum>> out);

}  // namespace sift_simd::pipeline
