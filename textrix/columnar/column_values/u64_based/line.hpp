// `Line`: the straight line of the linear codecs, in 32.32 fixed point.
//
// eval(x) = intercept + (the high 32 bits of the wrapping product x * slope, read as a signed
// 32-bit number and sign-extended). A falling line stores the bitwise complement of its
// magnitude, which evaluates one below the exact line from row 1 on; the residuals absorb that.
// The linear part of eval therefore always lies in -2^31 .. 2^31 - 1.
#pragma once

#include <cstdint>
#include <span>

namespace textrix::columnar {

struct Line {
  std::uint64_t slope = 0;
  std::uint64_t intercept = 0;

  std::uint64_t eval(std::uint32_t x) const {
    const std::uint64_t product = static_cast<std::uint64_t>(x) * slope;
    const auto high = static_cast<std::int32_t>(static_cast<std::uint32_t>(product >> 32));
    return intercept + static_cast<std::uint64_t>(static_cast<std::int64_t>(high));
  }

  friend bool operator==(const Line&, const Line&) = default;
};

// Fits a line through y[0 .. n) (n >= 1, taken as u32): the slope from the first and last value
// (0 when they differ by more than 2^31 - 1), the intercept as the smallest candidate y[i] - L(i)
// not more than 2^32 - 1 below y[0], so the training values lie on or above the line.
// Precondition: !values.empty().
Line train_line(std::span<const std::uint64_t> values);

}  // namespace textrix::columnar
