// A half-open range of rows (or documents) [start, end), both u32.
#pragma once

#include <cstdint>

namespace textrix::columnar {

struct RowRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;

  bool empty() const { return end <= start; }
  std::uint32_t size() const { return end > start ? end - start : 0; }
  friend bool operator==(const RowRange&, const RowRange&) = default;
};

}  // namespace textrix::columnar
