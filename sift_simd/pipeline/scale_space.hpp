#pragma once
// The first stage of the CPU pipeline: grey bytes to single-precision samples, the doubled and
// blurred base image, and the octaves of Gaussian and difference planes.
//
// The scalar parts (lookup table, tap tables, kernels, octave count) are shared by every level;
// the passes over samples go through the level's PipelineKernels, whose results do not depend on
// the level. Nothing here keeps state between calls; all functions are re-entrant.

#include <cstdint>
#include <functional>
#include <vector>

#include "sift_simd/pipeline/kernels.hpp"
#include "sift_simd/pipeline/plane.hpp"
#include "sift_simd/sift.hpp"

namespace sift_simd::pipeline {

// sqrt(1.6^2 - 1): the blur that brings the doubled image (assumed blurred by 1) to sigma 1.6.
inline constexpr float kBaseSigma = 1.2489996f;
// The blur that takes gauss[k - 1] to gauss[k], k = 1..5 (index 0 unused).
inline constexpr float kOctaveSigmas[kGaussPlanes] = {0.0f,       1.22627354f, 1.54500782f,
                                                      1.9465878f, 2.45254707f, 3.09001565f};

// Input byte i becomes min(1, i / 255).
Plane gray_to_plane(const GreyImage& image);

// One tap per output index with its run decomposition (see TapRunKind).
struct TapTable {
  std::vector<std::uint32_t> left;
  std::vector<std::uint32_t> offset;  // left.size() + 1 entries into weights
  std::vector<float> weights;
  std::vector<TapRun> runs;

  std::uint32_t count() const { return static_cast<std::uint32_t>(left.size()); }
  TapTableView view() const;
};

// Linear interpolation taps (unit_weights false) or nearest-sample taps (true) that map a source
// of source_length samples onto target_length samples. source_length must be positive.
TapTable resize_taps(std::uint32_t source_length, std::uint32_t target_length, bool unit_weights);

// Vertical pass then horizontal pass; the horizontal result is clamped to [0, 1]. A source with
// no samples gives a zero-filled plane of the target size.
// spread: bands of rows on oneTBB's workers, with the same bits.
Plane resize_plane(const PipelineKernels& kernels, const Plane& source, std::uint32_t target_width,
                   std::uint32_t target_height, bool unit_weights, bool spread = false);

// Normalised Gaussian of length 2 ceil(2 sigma) + 1. Precondition: sigma > 0.
std::vector<float> gaussian_kernel(float sigma);

// Horizontal then vertical clamped convolution; `scratch` holds the horizontally blurred rows the
// vertical pass still needs and is grown when needed, so consecutive blurs reuse it. A plane
// without samples is returned as is. spread: bands of rows on oneTBB's workers, each with a ring
// of its own, with the same bits.
Plane gaussian_blur(const PipelineKernels& kernels, const Plane& source, float sigma, Plane& scratch,
                    bool spread = false);

// Rows per band when a plane's work is spread over the cores.
inline constexpr std::uint32_t kSpreadRows = 64;
// Calls band(begin, end) for consecutive bands of band_rows rows covering [0, rows): at once on
// oneTBB's workers when spread, else one call for all rows on this thread.
void for_row_bands(std::uint32_t rows, std::uint32_t band_rows, bool spread,
                   const std::function<void(std::uint32_t, std::uint32_t)>& band);

// round_away(log2(min(2 width, 2 height)) - 2) + 1, at least 1.
std::uint32_t octave_count(std::uint32_t width, std::uint32_t height);

// Builds the octaves one at a time so a caller can release an octave's planes before the next
// one exists; only gauss[3] of the previous octave is needed to continue.
class OctaveBuilder {
 public:
  // with_dog: also store the five difference planes (the pipeline forms them where it reads them).
  // spread: each plane is built in bands of rows on oneTBB's workers, with the same bits.
  OctaveBuilder(const PipelineKernels& kernels, const GreyImage& image, bool with_dog, bool spread = false);

  std::uint32_t count() const { return count_; }
  // Builds octave `next index` from the image (first call) or from prev.gauss[3]. Precondition:
  // fewer than count() octaves built; prev is the octave returned by the previous call.
  Octave next(const Octave* prev);

 private:
  void fill_blurs(Octave& octave);

  const PipelineKernels& kernels_;
  const GreyImage& image_;
  std::uint32_t count_;
  bool with_dog_;
  bool spread_;
  std::uint32_t built_ = 0;
  Plane scratch_;  // the blur's ring of horizontally blurred rows, reused by every blur
};

// All octaves at once, with their difference planes (tests and tools; the pipeline streams them).
std::vector<Octave> build_octaves(const PipelineKernels& kernels, const GreyImage& image);

}  // namespace sift_simd::pipeline
