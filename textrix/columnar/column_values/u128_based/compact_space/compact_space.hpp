// `CompactSpace`: the value ranges of a u128 column that keep a code, in ascending order. Codes
// run without a hole from 1 (code 0 is never assigned) to the last range's compact end, so a
// column's values map to small integers in value order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "textrix/columnar/column_values/value_mapping.hpp"

namespace textrix::columnar {

struct CodeSpan {
  u128 start = 0;                // first value of the range (inclusive)
  u128 end = 0;                  // last value of the range (inclusive), >= start
  std::uint32_t first_code = 0;  // code of `start`

  // Code of `end`: first_code + (end - start), in u32 arithmetic.
  std::uint32_t compact_end() const { return first_code + static_cast<std::uint32_t>(end - start); }
  friend bool operator==(const CodeSpan&, const CodeSpan&) = default;
};

class CompactSpace {
 public:
  CompactSpace() = default;
  // Precondition: sorted, disjoint, never touching, codes consecutive from 1.
  explicit CompactSpace(std::vector<CodeSpan> ranges) : ranges_(std::move(ranges)) {}

  const std::vector<CodeSpan>& ranges() const { return ranges_; }

  // The code of `value`, or, when no range covers it, the position (0 .. range count) of the
  // first range that starts above it.
  std::expected<std::uint32_t, std::size_t> value_to_code(u128 value) const;

  // The value that has `code`, or nothing for a code below the first range's (0) or an empty
  // space. A code beyond the last range's compact end gives a value beyond that range.
  std::optional<u128> code_to_value(std::uint32_t code) const;

  // The last range's compact end (the number of codes), 0 for an empty space.
  std::uint32_t max_code() const { return ranges_.empty() ? 0 : ranges_.back().compact_end(); }

  friend bool operator==(const CompactSpace&, const CompactSpace&) = default;

 private:
  std::vector<CodeSpan> ranges_;
};

}  // namespace textrix::columnar
