/*
 * Maps u128 values to dense codes and back by binary search over the sorted ranges. Each search
 * settles on the last range starting at or below its key, or on the first range if none does, and
 * then computes the offset inside it.
 */
#include "textrix/columnar/column_values/u128_based/compact_space/compact_space.hpp"

namespace textrix::columnar {

std::expected<std::uint32_t, std::size_t> CompactSpace::value_to_code(u128 value) const {
  if (ranges_.empty()) return std::unexpected(std::size_t{0});
  std::size_t base = 0;
  std::size_t size = ranges_.size();
  while (size > 1) {
    const std::size_t half = size / 2;
    const std::size_t mid = base + half;
    if (value >= ranges_[mid].start) base = mid;
    size -= half;
  }
  const CodeSpan& range = ranges_[base];
  if (value < range.start) return std::unexpected(base);
  if (value > range.end) return std::unexpected(base + 1);
  // Subtracting only the low 32 bits is exact when the offset fits a u32, since a borrow cancels
  // modulo 2^32.
  return static_cast<std::uint32_t>(value) - static_cast<std::uint32_t>(range.start) + range.first_code;
}

std::optional<u128> CompactSpace::code_to_value(std::uint32_t code) const {
  if (ranges_.empty()) return std::nullopt;
  std::size_t base = 0;
  std::size_t size = ranges_.size();
  while (size > 1) {
    const std::size_t half = size / 2;
    const std::size_t mid = base + half;
    if (ranges_[mid].first_code <= code) base = mid;
    size -= half;
  }
  if (ranges_[base].first_code > code) {
    if (base == 0) return std::nullopt;
    --base;
  }
  const CodeSpan& range = ranges_[base];
  return range.start + (code - range.first_code);
}

}  // namespace textrix::columnar
