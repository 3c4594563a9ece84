#pragma once
// The vectorised stages of the pipeline, compiled once per SIMD level.
//
// Each level's translation unit is built with its own -m flags and sees only this header, so the
// interface is plain data and function pointers: no standard-library templates cross it (an
// inline function instantiated under -mavx512f could otherwise be picked by the linker for code
// that runs on a processor without AVX-512). Every kernel evaluates, per output sample, exactly
// the scalar expression of the reference order: products and sums rounded one by one, taps in
// order, no fused multiply-add. Results therefore do not depend on the level.

#include <cstddef>
#include <cstdint>

namespace sift_simd::pipeline {

// A run of outputs of a horizontal resize that a level may compute with a dedicated loop.
// Runs are found once per tap table (see resize_taps.hpp); outputs outside runs and runs of
// kind General use the per-output taps.
enum class TapRunKind : std::uint32_t {
  General = 0,
  // Outputs begin + 2i and begin + 2i + 1 both start at source index left[begin] + i, have
  // three taps each, and every even (odd) output has the weights of output begin (begin + 1).
  Doubling = 1,
  // Output begin + i has the single tap left[begin] + 2i with the weight of output begin.
  Halving = 2,
};

struct TapRun {
  TapRunKind kind;
  std::uint32_t begin;
  std::uint32_t end;  // exclusive
};

// A tap table in flat arrays: output i reads source indices left[i] .. left[i] + n - 1 with the
// weights weights[offset[i] .. offset[i + 1]). The arrays belong to the caller.
struct TapTableView {
  std::uint32_t count;
  const std::uint32_t* left;
  const std::uint32_t* offset;  // count + 1 entries
  const float* weights;
  std::uint32_t run_count;
  const TapRun* runs;  // sorted, disjoint, within [0, count)
};

// Receives the extremum scan's hits in no particular order; scale is 1, 2 or 3.
struct ExtremumSink {
  void* context;
  void (*emit)(void* context, std::uint32_t scale, std::uint32_t y, std::uint32_t x);
  // Leaves out the candidates whose refinement drops them where they stand (offsets all NaN, or
  // converged with 3 contrast <= kRefineContrastLimit): the scan has their neighbourhoods in
  // its rows, and the vector lanes decide them as the refinement would.
  bool only_refinable;
};

// The refinement's contrast test: a converged extremum with 3 |contrast| <= this is dropped.
inline constexpr float kRefineContrastLimit = 0.04f;

// Columns per block of the extremum scan; the scan keeps 3 rows x 5 planes of differences and of
// their three-column maxima and minima for one block.
inline constexpr std::uint32_t kScanBlock = 768;
inline constexpr std::size_t kScanScratchFloats = 3 * 15 * (kScanBlock + 2);

// One pixel's gradient as the orientations and descriptors read it.
struct PixelGradient {
  double angle;     // atan2(dy, dx) in double precision, radians
  float magnitude;  // sqrt(dy * dy + dx * dx) in single precision
  // The angle in degrees as the descriptor bins it: angle 180 / pi + 360 in double precision,
  // less 360 unless below 360, in single precision. Worked out once per pixel here, where the
  // descriptors of every keypoint around it used to repeat it (it fills the struct's padding).
  float degrees;
};

// Samples of a descriptor row that pass its bin test, a chunk at a time, as the descriptor's
// inner loop takes them: rotated coordinates, the weight's exponent and the pixel's gradient in,
// the weight, the eight trilinear terms (in the order of the bins they go to: row, column and
// orientation bin low or high, the last fastest) and the low bins out. Arrays are padded to a
// multiple of every level's lanes; lanes past the samples compute on what the caller put there.
inline constexpr std::uint32_t kDescriptorChunk = 64;
struct DescriptorChunk {
  float rotated_rows[kDescriptorChunk];
  float rotated_cols[kDescriptorChunk];
  float exponents[kDescriptorChunk];
  float degrees[kDescriptorChunk];
  float magnitudes[kDescriptorChunk];
  float weights[kDescriptorChunk];
  float terms[8][kDescriptorChunk];
  std::int32_t row_cell[kDescriptorChunk];  // the low row bin + 1: 0 .. 4
  std::int32_t col_cell[kDescriptorChunk];  // the low column bin + 1: 0 .. 4
  std::int32_t ori_bin[kDescriptorChunk];   // the low orientation bin: 0 .. 7
};

struct PipelineKernels {
  const char* name;
  std::uint32_t lanes;

  // dst (width x taps.count) = vertical resize of src (width x source rows); not clamped.
  void (*resize_vertical)(const float* src, std::uint32_t width, float* dst, const TapTableView& taps);
  // dst (taps.count x rows) = horizontal resize of src (src_width x rows), clamped to [0, 1].
  void (*resize_horizontal)(const float* src, std::uint32_t src_width, std::uint32_t rows, float* dst,
                            const TapTableView& taps);
  // dst = src convolved with kernel[0 .. 2 radius] along rows, then along columns, indices
  // clamped to the plane. Horizontally blurred rows live in a ring of 2 radius + 1 rows
  // (ring_scratch, (2 radius + 1) * width floats) just long enough for the vertical taps, so the
  // intermediate plane is never stored whole. row_scratch holds 2 radius + 1 pointers. Only dst
  // rows [row_begin, row_end) are written, each with the bits a whole-plane call gives it, so
  // bands of rows can be blurred on separate threads (each with its own scratch).
  void (*blur)(const float* src, std::uint32_t width, std::uint32_t height, float* dst, const float* kernel,
               std::uint32_t radius, float* ring_scratch, const float** row_scratch, std::uint32_t row_begin,
               std::uint32_t row_end);
  // out[i] = upper[i] - lower[i].
  void (*difference)(const float* upper, const float* lower, float* out, std::size_t count);
  // Reports every position of scales 1..3 that passes the 27-sample extremum test on the
  // differences gauss[s + 1] - gauss[s], within the border of 5 samples. gauss holds the six
  // Gaussian planes (the differences are formed row by row, never stored as planes); scratch has
  // kScanScratchFloats. Only centre rows in [row_begin, row_end) are tested, so bands of rows can
  // be scanned on separate threads (each with its own scratch and sink).
  void (*scan_extrema)(const float* const* gauss, std::uint32_t width, std::uint32_t height, float* scratch,
                       ExtremumSink sink, std::uint32_t row_begin, std::uint32_t row_end);
  // out[i] = the gradient of pixel (x + i, y) of a plane of `width` columns, for i < count, with
  // dx = img(x + 1, y) - img(x - 1, y) and dy = img(x, y - 1) - img(x, y + 1) in single
  // precision. Precondition: the pixels and their four neighbours lie inside the plane.
  // Every level gives the scalar build's bits, whose angle is the C library's atan2: a vector
  // level computes the arctangent in its own double-precision lanes (within about an ulp of the
  // library's) and keeps its angle only where the single-precision values the stages read from it,
  // the angle as a float and the degrees, are the library's for any double within 2^-44 of it;
  // the rare other pixels, and any with a non-finite difference, take the library's call.
  void (*gradients)(const float* plane, std::uint32_t width, std::uint32_t y, std::uint32_t x,
                    std::uint32_t count, PixelGradient* out);
  // out[i] = the C library's single-precision e^x[i], bit for bit, for i < n: a vector level
  // computes it in double-precision lanes and keeps the float it rounds to where the library's
  // cannot differ (kExpMargin in kernels_impl.hpp), calling the library for the rest.
  void (*exp_floats)(const float* x, std::uint32_t n, float* out);
  // The weights (exp_floats of the exponents) and the terms and bins of samples [0, n) of a
  // chunk, n a multiple of 16 and at most kDescriptorChunk.
  void (*descriptor_terms)(DescriptorChunk& chunk, float orientation, std::uint32_t n);
};

// The scalar build (one lane): the reference order, used by tests to check the vector builds.
const PipelineKernels& scalar_kernels();
// Defined only in builds that compile the level; calling one requires the processor to have it.
const PipelineKernels& avx2_kernels();
const PipelineKernels& avx512_kernels();

}  // namespace sift_simd::pipeline
