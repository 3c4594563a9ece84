#pragma once
// Gradients of one Gaussian plane, computed at most once per pixel while nearby keypoints read
// them.
//
// The orientation histograms and the descriptors of neighbouring keypoints read the same pixels of
// the same plane, and the double-precision arctangent of a pixel's gradient dominates their cost.
// Candidates come in row order, so the cache keeps the last 128 rows of the plane that were read
// (a descriptor reads at most 77).
// Caching changes no bit: both stages derive their values from exactly these numbers.

#include <array>
#include <cstdint>
#include <vector>

#include "sift_simd/pipeline/plane.hpp"

namespace sift_simd::pipeline {

struct PixelGradient {
  double angle;     // atan2(dy, dx) in double precision, radians
  float magnitude;  // sqrt(dy * dy + dx * dx) in single precision
  // The angle in degrees as the descriptor bins it: angle 180 / pi + 360 in double precision,
  // less 360 unless below 360, in single precision. Worked out once per pixel here, where the
  // descriptors of every keypoint around it used to repeat it (it fills the struct's padding).
  float degrees;
};

// The gradient of (sx, sy): dx = img(sx + 1, sy) - img(sx - 1, sy), dy = img(sx, sy - 1) -
// img(sx, sy + 1). Precondition: 0 < sx < width - 1 and 0 < sy < height - 1.
PixelGradient pixel_gradient(const Plane& img, std::int64_t sx, std::int64_t sy);

// Not thread-safe; one per pipeline call. Its buffers (128 rows of the widest plane seen) are
// handed on to the thread's next cache, so fresh pages are not cleared for every image.
class GradientCache {
 public:
  GradientCache();
  ~GradientCache();
  GradientCache(const GradientCache&) = delete;
  GradientCache& operator=(const GradientCache&) = delete;

  // Serves `img`, which `plane_id` names uniquely within the caller's run (planes are recycled,
  // so addresses cannot tell them apart). A new id forgets every cached value.
  void use(const Plane& img, std::uint64_t plane_id);
  const Plane& plane() const { return *img_; }

  // pixel_gradient(plane(), sx, sy). A read never evicts a row less than 128 rows away.
  PixelGradient at(std::int64_t sx, std::int64_t sy) {
    const std::size_t slot = static_cast<std::size_t>(sy) % kRows;
    if (row_of_slot_[slot] != sy) claim(slot, sy);
    const std::size_t k = slot * width_ + static_cast<std::size_t>(sx);
    if (!valid_[k]) {
      values_[k] = pixel_gradient(*img_, sx, sy);
      valid_[k] = 1;
    }
    return values_[k];
  }

 private:
  static constexpr std::size_t kRows = 128;
  void claim(std::size_t slot, std::int64_t row);

  const Plane* img_ = nullptr;
  std::uint64_t plane_id_ = ~std::uint64_t{0};
  std::size_t width_ = 0;
  std::vector<PixelGradient> values_;  // kRows x width_
  std::vector<std::uint8_t> valid_;
  std::array<std::int64_t, kRows> row_of_slot_{};
};

}  // namespace sift_simd::pipeline
