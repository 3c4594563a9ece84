/*
 * Finds the dominant gradient directions around an extremum and turns an oriented keypoint into
 * 128 descriptor bytes. Both entry points first call use on the shared GradientCache to select a
 * Gaussian plane, then read gradients through it, so the order matters: orientation_histogram
 * works on whatever plane was selected last. Directions come from a smoothed circular histogram
 * whose peaks become keypoints, while descriptors come from a rotated grid of orientation bins
 * that is trimmed and normalised. The cache's buffers outlive it in a thread-local spare, so the
 * next cache on that thread can reuse the memory.
 */
#include "sift_simd/pipeline/orientation.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <numbers>
#include <utility>

#include "sift_simd/pipeline/numeric.hpp"

namespace sift_simd::pipeline {
namespace {

constexpr float kBinsPerRadian = 5.72957802f;  // 36 / (2 pi)
constexpr float kPeakRatio = 0.8f;
constexpr float kDegToRad = 0.0174532924f;
constexpr int kHistSide = 6;
constexpr int kOriBins = 8;
// Orientation windows up to this radius (that of a keypoint scale of 10) look their weights up.
constexpr std::int64_t kMaxWeightRadius = 45;
// Farthest corner of the window, 45 * 45 + 45 * 45 = 4050, so a table indexed by squared distance
// needs 4051 entries.
constexpr std::int64_t kMaxWeightDistance = 2 * kMaxWeightRadius * kMaxWeightRadius;

// The grid is 6 by 6 although the descriptor keeps 4 by 4: the outer ring catches the shares of
// samples that straddle the edge, so accumulation needs no bounds test.
constexpr int hist_index(int row, int col, int ori) { return (row * kHistSide + col) * kOriBins + ori; }

// Ids are distinct as long as scale stays below kGaussPlanes; the cache relies on that to tell
// planes apart.
std::uint64_t plane_id(std::uint32_t octave, std::uint32_t scale) {
  return std::uint64_t{octave} * kGaussPlanes + scale;
}

// Squares are summed in fours and then group by group. Float addition is not associative, so
// another grouping can change the last bits of the result.
float grouped_sum_of_squares(const float v[128]) {
  float total = 0.0f;
  for (int g = 0; g < 128; g += 4) {
    const float group = ((v[g] * v[g] + v[g + 1] * v[g + 1]) + v[g + 2] * v[g + 2]) + v[g + 3] * v[g + 3];
    total = total + group;
  }
  return total;
}

}  // namespace

std::pair<std::int64_t, std::int64_t> columns_that_may_pass(float cos_scaled, float sin_scaled, float fy,
                                                            std::int32_t radius) {
  double lo = -static_cast<double>(radius), hi = static_cast<double>(radius);
  // Intersects [lo, hi] with the columns where slope * x + offset lies within 2.5 of zero. With
  // slope 0.25 and offset 0 the bounds are -10 and 10, widened to -11 and 11.
  const auto narrow = [&](double slope, double offset) {
    if (!(std::fabs(slope) >= 1e-3)) return;
    double a = (-2.5 - offset) / slope, b = (2.5 - offset) / slope;
    // A negative slope yields the ends in reverse order.
    if (a > b) std::swap(a, b);
    lo = std::max(lo, std::floor(a) - 1.0);
    hi = std::min(hi, std::ceil(b) + 1.0);
  };
  narrow(cos_scaled, -static_cast<double>(fy) * sin_scaled);  // the column coordinate
  narrow(sin_scaled, static_cast<double>(fy) * cos_scaled);   // the row coordinate
  // Past this test -radius <= lo <= hi <= radius, so both casts fit. The pair {1, 0} stays empty
  // even after the caller clips it further.
  if (lo > hi) return {1, 0};
  return {static_cast<std::int64_t>(lo), static_cast<std::int64_t>(hi)};
}

// A run of a single sample through the scalar kernel, which takes the row before the column,
// unlike this function.
PixelGradient pixel_gradient(const Plane& img, std::int64_t sx, std::int64_t sy) {
  PixelGradient g;
  scalar_kernels().gradients(img.data(), img.width, static_cast<std::uint32_t>(sy),
                             static_cast<std::uint32_t>(sx), 1, &g);
  return g;
}

namespace {

// The buffers of the thread's last cache, waiting for its next one.
struct SpareBuffers {
  std::vector<PixelGradient> values;
  std::vector<std::uint8_t> valid;
};
// One spare per thread, so handing buffers over needs no lock.
thread_local SpareBuffers spare_buffers;

}  // namespace

// Leaves the spare holding this cache's former vectors, so a second cache alive on the same thread
// does not share storage with the first. Leftover contents are tolerated because claim clears a
// slot's flags.
GradientCache::GradientCache(const PipelineKernels& kernels) : kernels_(&kernels) {
  values_.swap(spare_buffers.values);
  valid_.swap(spare_buffers.valid);
}

GradientCache::~GradientCache() {
  // The larger buffer is kept as the spare and the smaller one is freed with this object.
  if (values_.size() > spare_buffers.values.size()) {
    values_.swap(spare_buffers.values);
    valid_.swap(spare_buffers.valid);
  }
}

void GradientCache::use(const Plane& img, std::uint64_t plane_id) {
  img_ = &img;
  // A matching id keeps the computed gradients, so equal ids must mean equal pixels. The pointer
  // above is refreshed regardless, since the Plane object may have moved.
  if (plane_id == plane_id_) return;
  plane_id_ = plane_id;
  width_ = img.width;
  blocks_ = (width_ + kBlock - 1) / kBlock;
  // Buffers only grow. Slots are addressed with the current width as stride, so extra length from
  // a wider plane is harmless.
  if (values_.size() < kRows * width_) values_.resize(kRows * width_);
  if (valid_.size() < kRows * blocks_) valid_.resize(kRows * blocks_);
  // No row is numbered -1, so this forgets every slot without touching the flags.
  row_of_slot_.fill(-1);
}

// Old gradients stay in place; clearing the flags is what stops them from being taken for the new
// row's.
void GradientCache::claim(std::size_t slot, std::int64_t row) {
  std::fill_n(valid_.begin() + static_cast<std::ptrdiff_t>(slot * blocks_), blocks_, std::uint8_t{0});
  row_of_slot_[slot] = row;
}

void GradientCache::fill(std::size_t slot, std::int64_t row, std::size_t block) {
  // Clipped to columns 1 to width_ - 2. Border columns stay unwritten even in a block marked
  // valid, so callers must skip them, as both sampling loops here do.
  const std::size_t first = std::max<std::size_t>(block * kBlock, 1);
  const std::size_t end = std::min(block * kBlock + kBlock, width_ - 1);
  kernels_->gradients(img_->data(), img_->width, static_cast<std::uint32_t>(row),
                      static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(end - first),
                      &values_[slot * width_ + first]);
  valid_[slot * blocks_ + block] = 1;
}

std::int32_t descriptor_radius(float scale) {
  // Half the diagonal of a square five bins wide, which covers the rotated grid at any angle.
  // Scale 2 gives bins 6 wide and 21.2, rounded to 21.
  const float hist_width = scale * 3.0f;
  return f2i_sat<std::int32_t>(round_away(((hist_width * 1.41421354f) * 5.0f) * 0.5f));
}

void orientation_histogram(GradientCache& cache, const RefinedExtremum& e, float hist[36]) {
  const Plane& img = cache.plane();
  const std::int32_t radius = f2i_sat<std::int32_t>(round_away(4.5f * e.kp_scale));
  const float sigma = 1.5f * e.kp_scale;
  const float grad_weight_scale = -1.0f / ((sigma + sigma) * sigma);
  // Bin k lives at raw[k + 2]; two spare entries at each end let the smoothing run without
  // wrapping.
  float raw[40] = {};
  const std::int64_t w = img.width, h = img.height;
  // The weight depends on the squared distance alone, which an eighth of the window spans: one
  // exponential per distance instead of one per sample (the same call on the same argument).
  float weight_of[kMaxWeightDistance + 1];
  // Outside this range the table stays uninitialised and each weight is computed directly. Inside
  // it, b <= a suffices because the distance is symmetric in its two offsets.
  const bool tabled = radius >= 0 && radius <= kMaxWeightRadius;
  if (tabled)
    for (std::int64_t a = 0; a <= radius; ++a)
      for (std::int64_t b = 0; b <= a; ++b)
        weight_of[a * a + b * b] = std::exp(static_cast<float>(a * a + b * b) * grad_weight_scale);
  for (std::int64_t yp = -radius; yp <= radius; ++yp) {
    const std::int64_t sy = e.y + yp;
    if (!(sy > 0 && sy < h - 1)) continue;
    for (std::int64_t xp = -radius; xp <= radius; ++xp) {
      const std::int64_t sx = e.x + xp;
      if (!(sx > 0 && sx < w - 1)) continue;
      const PixelGradient g = cache.at(sx, sy);
      const std::int64_t d = xp * xp + yp * yp;
      const float weight = tabled ? weight_of[d] : std::exp(static_cast<float>(d) * grad_weight_scale);
      const float mag = g.magnitude;
      const float ori = static_cast<float>(g.angle);
      assert(ori >= -std::numbers::pi_v<float> && ori <= std::numbers::pi_v<float> &&
             "assertion failed: (-PI32..=PI32).contains(&ori)");
      // Angles span -18 to 18 bins before wrapping, and both -pi and pi land in bin 18. An angle
      // of -0.3 gives -1.72, rounds to -2 and becomes bin 34.
      std::int32_t bin = f2i_sat<std::int32_t>(round_away(ori * kBinsPerRadian));
      if (bin > 35) bin -= 36;
      if (bin < 0) bin += 36;
      raw[bin + 2] = raw[bin + 2] + weight * mag;
    }
  }
  // Bins 34 and 35 are copied before bin 0, and bins 0 and 1 after bin 35, closing the circle.
  raw[0] = raw[36];
  raw[1] = raw[37];
  raw[38] = raw[2];
  raw[39] = raw[3];
  // Weights 1, 4, 6, 4, 1 over 16: a lone bin of 16 spreads out as 1, 4, 6, 4, 1 and the total is
  // kept.
  for (int k = 0; k < 36; ++k)
    hist[k] =
        ((raw[k] + raw[k + 4]) * 0.0625f + (raw[k + 1] + raw[k + 3]) * 0.25f) + (raw[k + 2] * 6.0f) * 0.0625f;
}

void gradient_direction_histogram(const Octave& octave, const RefinedExtremum& e, GradientCache& cache,
                                  std::vector<SiftKeyPoint>& out) {
  cache.use(octave.gauss[e.scale], plane_id(e.octave, e.scale));
  float hist[36];
  orientation_histogram(cache, e, hist);
  float max = hist[0];
  for (int k = 1; k < 36; ++k) max = std::max(max, hist[k]);
  const float threshold = max * kPeakRatio;
  for (int k = 0; k < 36; ++k) {
    const int km = k == 0 ? 35 : k - 1;
    const int kq = k == 35 ? 0 : k + 1;
    // The strict comparisons reject plateaus, including an all-zero histogram, and keep the
    // denominator below from being zero.
    if (!(hist[k] > hist[km] && hist[k] > hist[kq] && hist[k] >= threshold)) continue;
    // Vertex of the parabola through the three bins, as an offset from k. Heights 4, 10, 8 give
    // (-4 / -8) * 0.5 = 0.25, towards the taller neighbour.
    const float p = ((hist[km] - hist[kq]) / ((hist[km] - (hist[k] + hist[k])) + hist[kq])) * 0.5f;
    float b = p + static_cast<float>(k);
    if (b < 0.0f) {
      b = b + 36.0f;
    } else if (b >= 36.0f) {
      b = b - 36.0f;
    }
    // Bin 0 maps to 360 and bin 9 to 270; compute_descriptor undoes the reversal with 360 - angle.
    const float angle = b * -10.0f + 360.0f;
    out.push_back(SiftKeyPoint{e.octave, e.scale, e.kp_x, e.kp_y, e.kp_size, angle, e.contrast});
  }
}

void normalize_descriptor(float v[128], std::span<std::uint8_t, 128> out) {
  const float l2_uncapped = std::sqrt(grouped_sum_of_squares(v));
  const float component_cap = l2_uncapped * 0.2f;
  // The cap is relative to the norm, so no division is needed first. This overwrites the caller's
  // v.
  for (int i = 0; i < 128; ++i) v[i] = v[i] < component_cap ? v[i] : component_cap;
  const float l2_capped = std::sqrt(grouped_sum_of_squares(v));
  // The lower limit avoids dividing by zero; an all-zero histogram yields all-zero bytes.
  const float l2_normalizer = 512.0f / std::max(l2_capped, 1.1920929e-07f);
  // A component of half the norm scales to 256, so the limit of 255 must come before the narrowing
  // cast, which would wrap it to 0.
  for (int i = 0; i < 128; ++i)
    out[i] =
        static_cast<std::uint8_t>(std::min(255, f2i_sat<std::int32_t>(round_away(v[i] * l2_normalizer))));
}

void compute_descriptor(const Octave& octave, const SiftKeyPoint& kp, GradientCache& cache,
                        std::span<std::uint8_t, 128> out) {
  const Plane& img = octave.gauss[kp.scale];
  cache.use(img, plane_id(kp.octave, kp.scale));
  const std::int64_t w = img.width, h = img.height;
  const float orientation = 360.0f - kp.angle;
  const float octave_scale_factor = std::ldexp(1.0f, -static_cast<int>(kp.octave));
  const float scale = kp.size * octave_scale_factor;
  const std::int64_t x0 = to_unsigned<std::uint32_t>(round_away(kp.x * octave_scale_factor));
  const std::int64_t y0 = to_unsigned<std::uint32_t>(round_away(kp.y * octave_scale_factor));
  const float hist_width = scale * 3.0f;
  const std::int32_t radius = descriptor_radius(scale);
  float sine = 0.0f, cosine = 0.0f;
  ::sincosf(orientation * kDegToRad, &sine, &cosine);
  // Dividing by the bin width here makes the rotated coordinates below come out in bins.
  const float sin_ori_scaled = sine / hist_width;
  const float cos_ori_scaled = cosine / hist_width;

  float hist[kHistSide * kHistSide * kOriBins] = {};
  const PipelineKernels& kernels = cache.kernels();
  DescriptorChunk chunk;
  for (std::int64_t yw = -radius; yw <= radius; ++yw) {
    const std::int64_t sy = y0 + yw;
    if (!(sy > 0 && sy < h - 1)) continue;
    const float fy = static_cast<float>(yw);
    // The columns inside the plane's border (0 < sx < w - 1) among those that may pass.
    const auto [may_first, may_last] = columns_that_may_pass(cos_ori_scaled, sin_ori_scaled, fy, radius);
    const std::int64_t first = std::max(may_first, 1 - x0), last = std::min(may_last, w - 2 - x0);
    // The row's samples that pass the bin test, a chunk at a time: their weights and terms are
    // worked out together in the level's lanes, then added to the bins in the samples' order.
    for (std::int64_t xw = first; xw <= last;) {
      std::uint32_t n = 0;
      for (; xw <= last && n < kDescriptorChunk; ++xw) {
        const float fx = static_cast<float>(xw);
        const float col_rotated = fx * cos_ori_scaled - fy * sin_ori_scaled;
        const float row_rotated = fx * sin_ori_scaled + fy * cos_ori_scaled;
        const float row_bin = row_rotated + 2.0f;
        const float col_bin = col_rotated + 2.0f;
        if (!(row_bin > -0.5f && row_bin < 4.5f && col_bin > -0.5f && col_bin < 4.5f)) continue;
        const PixelGradient g = cache.at(x0 + xw, sy);
        chunk.rotated_rows[n] = row_rotated;
        chunk.rotated_cols[n] = col_rotated;
        // Gaussian exponent with a sigma of two bins: -1 / (2 * 2 * 2) = -0.125.
        chunk.exponents[n] = (col_rotated * col_rotated + row_rotated * row_rotated) * -0.125f;
        chunk.degrees[n] = g.degrees;
        chunk.magnitudes[n] = g.magnitude;
        ++n;
      }
      if (n == 0) continue;
      // Lanes past the samples get a harmless sample (its terms are not added).
      const std::uint32_t padded = (n + 15) / 16 * 16;
      // With 18 samples padded is 32, and lanes 18 to 31 are filled here.
      for (std::uint32_t k = n; k < padded; ++k) {
        chunk.rotated_rows[k] = 0.0f;
        chunk.rotated_cols[k] = 0.0f;
        chunk.exponents[k] = 0.0f;
        chunk.degrees[k] = 0.0f;
        chunk.magnitudes[k] = 0.0f;
      }
      kernels.descriptor_terms(chunk, orientation, padded);
      // The bin test bounds the low row and column bins to [-1, 3] and the conversions are exact.
      for (std::uint32_t k = 0; k < n; ++k) {
        // Both cells must lie in 0 to 4, because the next row and column are written too.
        const int base = hist_index(chunk.row_cell[k], chunk.col_cell[k], 0);
        const int o0 = chunk.ori_bin[k];
        const int o1 = o0 + 1 > 7 ? 0 : o0 + 1;
        constexpr int kNextRow = hist_index(1, 0, 0), kNextCol = hist_index(0, 1, 0);
        // Each sample is shared between two rows, two columns and two orientations; the term index
        // counts orientation fastest, then column, then row. Orientation wraps from 7 to 0.
        hist[base + o0] += chunk.terms[0][k];
        hist[base + o1] += chunk.terms[1][k];
        hist[base + kNextCol + o0] += chunk.terms[2][k];
        hist[base + kNextCol + o1] += chunk.terms[3][k];
        hist[base + kNextRow + o0] += chunk.terms[4][k];
        hist[base + kNextRow + o1] += chunk.terms[5][k];
        hist[base + kNextRow + kNextCol + o0] += chunk.terms[6][k];
        hist[base + kNextRow + kNextCol + o1] += chunk.terms[7][k];
      }
    }
  }
  float v[128];
  // Drops the outer ring; the kept cells fill v from index 0 to 96 + 24 + 7 = 127.
  for (int row = 1; row <= 4; ++row)
    for (int col = 1; col <= 4; ++col)
      for (int ori = 0; ori < kOriBins; ++ori)
        v[(row - 1) * 32 + (col - 1) * 8 + ori] = hist[hist_index(row, col, ori)];
  normalize_descriptor(v, out);
}

}  // namespace sift_simd::pipeline
