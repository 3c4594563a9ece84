#include "textrix/columnar/column_values/u64_based/line.hpp"

namespace textrix::columnar {

Line train_line(std::span<const std::uint64_t> values) {
  const auto n = static_cast<std::uint32_t>(values.size());
  if (n <= 1) return Line{};
  const std::uint64_t first = values.front();
  const std::uint64_t last = values[n - 1];
  const std::uint64_t dy = last - first;
  const bool decreasing = dy > (std::uint64_t{1} << 63);
  const std::uint64_t magnitude = decreasing ? first - last : dy;
  std::uint64_t slope = 0;
  if (magnitude <= 0x7FFF'FFFFu) {
    const std::uint64_t a = (magnitude << 32) / (n - 1);
    slope = decreasing ? ~a : a;
  }
  const Line without_intercept{slope, 0};
  // Keys are measured from a point 2^32 - 1 below the first value, so candidates further below
  // wrap around to huge keys and are never chosen; ties keep the earliest row.
  const std::uint64_t shift = first - 0xFFFF'FFFFu;
  std::uint64_t best_candidate = 0;
  std::uint64_t best_key = ~std::uint64_t{0};
  bool have_best = false;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint64_t candidate = values[i] - without_intercept.eval(i);
    const std::uint64_t key = candidate - shift;
    if (!have_best || key < best_key) {
      best_key = key;
      best_candidate = candidate;
      have_best = true;
    }
  }
  return Line{slope, best_candidate};
}

}  // namespace textrix::columnar
