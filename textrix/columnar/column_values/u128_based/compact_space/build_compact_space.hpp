// Deciding which gaps between a u128 column's distinct values to cut out of the compact space.
//
// Cutting a gap shortens every row's code only when it lowers the number of bits the codes
// need, while each cut gap costs footer room (about `cost_per_blank` bits). The largest gaps are
// considered first; gaps that save no bit on their own stay staged until a later one brings the
// width down and the combined cost pays off. Gaps of fewer than three missing values are never
// cut, and everything below the minimum and above the maximum always is.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "textrix/columnar/column_values/u128_based/compact_space/compact_space.hpp"
#include "textrix/common/io_error.hpp"

namespace textrix::columnar {

// An inclusive range of values that no row holds.
struct Blank {
  u128 start = 0;
  u128 end = 0;
  u128 size() const { return end - start + 1; }  // blanks never span all of u128
};

// `distinct_sorted`: the column's distinct values, strictly ascending. `total_num_values`: rows,
// duplicates included. Result: a space whose codes need at most 32 bits. Error (InvalidInput,
// "assertion failed: amplitude_bits <= 32") when even cutting every gap leaves more than 32 bits
// (over about 1.4 billion distinct values): the codec cannot store such a column.
std::expected<CompactSpace, IoError> build_compact_space(std::span<const u128> distinct_sorted,
                                                         std::uint32_t total_num_values,
                                                         std::uint64_t cost_per_blank);

// The space that covers every value outside `blanks` (any order; they must neither overlap nor
// touch, a broken invariant stops the process), codes from 1. No blanks: the one range 0 ..= 0.
CompactSpace finish_compact_space(std::vector<Blank> blanks);

// Significant bits of a u128 (0 for 0).
std::uint32_t u128_bit_width(u128 value);

}  // namespace textrix::columnar
