#pragma once
// Gradients of one Gaussian plane, computed at most once per pixel (per run of kBlock pixels)
// while nearby keypoints read them.
//
// The orientation histograms and the descriptors of neighbouring keypoints read the same pixels of
// the same plane, and the double-precision arctangent of a pixel's gradient is much of their cost.
// Candidates come in row order, so the cache keeps the last 128 rows of the plane that were read
// (a descriptor reads at most 77). A row's gradients are worked out in runs of kBlock pixels, in
// the vector lanes of the pipeline's level, as the windows first reach them.
// Caching changes no bit: both stages derive their values from exactly these numbers.

#include <array>
#include <cstdint>
#include <vector>

#include "sift_simd/pipeline/kernels.hpp"
#include "sift_simd/pipeline/plane.hpp"

namespace sift_simd::pipeline {

// The gradient of (sx, sy): dx = img(sx + 1, sy) - img(sx - 1, sy), dy = img(sx, sy - 1) -
// img(sx, sy + 1). Precondition: 0 < sx < width - 1 and 0 < sy < height - 1.
PixelGradient pixel_gradient(const Plane& img, std::int64_t sx, std::int64_t sy);

// Not thread-safe; one per pipeline call (or per task of one). Its buffers (128 rows of the widest plane
// seen) are handed on to the thread's next cache, so fresh pages are not cleared for every image.
class GradientCache {
 public:
  // The gradients come from `kernels`, whose every level gives the same bits.
  explicit GradientCache(const PipelineKernels& kernels = scalar_kernels());
  ~GradientCache();
  GradientCache(const GradientCache&) = delete;
  GradientCache& operator=(const GradientCache&) = delete;

  // Serves `img`, which `plane_id` names uniquely within the caller's run (planes are recycled,
  // so addresses cannot tell them apart). A new id forgets every cached value.
  void use(const Plane& img, std::uint64_t plane_id);
  const Plane& plane() const { return *img_; }
  const PipelineKernels& kernels() const { return *kernels_; }

  // pixel_gradient(plane(), sx, sy). A read never evicts a row less than 128 rows away.
  PixelGradient at(std::int64_t sx, std::int64_t sy) {
    const std::size_t slot = static_cast<std::size_t>(sy) % kRows;
    if (row_of_slot_[slot] != sy) claim(slot, sy);
    const std::size_t block = static_cast<std::size_t>(sx) / kBlock;
    if (!valid_[slot * blocks_ + block]) fill(slot, sy, block);
    return values_[slot * width_ + static_cast<std::size_t>(sx)];
  }

 private:
  static constexpr std::size_t kRows = 128;
  // Pixels per run; a run is cut to the columns that have a gradient (1 .. width - 2).
  static constexpr std::size_t kBlock = 8;
  void claim(std::size_t slot, std::int64_t row);
  void fill(std::size_t slot, std::int64_t row, std::size_t block);

  const PipelineKernels* kernels_;
  const Plane* img_ = nullptr;
  std::uint64_t plane_id_ = ~std::uint64_t{0};
  std::size_t width_ = 0;
  std::size_t blocks_ = 0;             // runs a row
  std::vector<PixelGradient> values_;  // kRows x width_
  std::vector<std::uint8_t> valid_;    // kRows x blocks_
  std::array<std::int64_t, kRows> row_of_slot_{};
};

}  // namespace sift_simd::pipeline
