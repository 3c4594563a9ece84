// Typed columns read back what they stored, in their own order, through every codec; and the
// converting views of a merge select exactly the rows of their range.
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "textrix/columnar/column_values/converting_view.hpp"
#include "textrix/columnar/column_values/tests/test_util.hpp"
#include "textrix/columnar/column_values/value_mapping.hpp"

namespace textrix::columnar {
namespace {

using testing::encode_with;
using testing::open_as;

// Gives the raw u64 form that a typed column holds, in row order; the tests feed it to the u64
// serializer and open the block as the typed column.
template <class Mapping>
std::vector<std::uint64_t> stored(const std::vector<typename Mapping::Value>& values) {
  std::vector<std::uint64_t> out;
  for (const auto& v : values) out.push_back(Mapping::to_stored(v));
  return out;
}

// Opens `values` written with each codec as a typed column.
template <class Mapping>
std::vector<ColumnValuesPtr<typename Mapping::Value>> typed_columns(
    const std::vector<typename Mapping::Value>& values) {
  std::vector<ColumnValuesPtr<typename Mapping::Value>> columns;
  const auto raw = stored<Mapping>(values);
  for (CodecType codec : {CodecType::Bitpacked, CodecType::Linear, CodecType::BlockwiseLinear}) {
    // Short inputs therefore come back as two columns and inputs of 512 rows or more as three, in
    // codec order.
    if (codec == CodecType::Linear && raw.size() < 512) continue;
    columns.push_back(open_as<typename Mapping::Value>(encode_with(codec, raw)));
  }
  return columns;
}

// Runs a range filter over the whole column. Both bounds are inclusive and are given in the
// column's own type.
template <class T>
std::vector<std::uint32_t> filter(const ColumnValues<T>& column, T low, T high) {
  std::vector<std::uint32_t> rows;
  column.get_row_ids_for_value_range(low, high, 0, column.num_vals(), rows);
  return rows;
}

TEST(ValueMappingTest, StoredFormsAndOrder) {
  // The stored form of an i64 has its sign bit flipped, so unsigned order follows signed order:
  // the minimum becomes 0, -1 lands just below 2^63, and 0 lands on it.
  EXPECT_EQ(I64Mapping::to_stored(-1), 0x7FFF'FFFF'FFFF'FFFFull);
  EXPECT_EQ(I64Mapping::to_stored(0), 0x8000'0000'0000'0000ull);
  EXPECT_EQ(I64Mapping::to_stored(std::numeric_limits<std::int64_t>::min()), 0u);
  // A positive double gets its sign bit set, turning 0x3FF0... into 0xBFF0.... A negative one has
  // all its bits inverted, so a larger magnitude sorts lower and -0.0 comes directly before 0.0.
  EXPECT_EQ(F64Mapping::to_stored(1.0), 0xBFF0'0000'0000'0000ull);
  EXPECT_EQ(F64Mapping::to_stored(INFINITY), 0xFFF0'0000'0000'0000ull);
  EXPECT_EQ(F64Mapping::to_stored(-0.0), 0x7FFF'FFFF'FFFF'FFFFull);
  EXPECT_EQ(F64Mapping::to_stored(0.0), 0x8000'0000'0000'0000ull);
  EXPECT_EQ(F64Mapping::from_stored(1ull << 63), 0.0);
  // The sign has to be tested by itself, because -0.0 == 0.0 holds and an equality check would
  // accept either zero.
  EXPECT_TRUE(std::signbit(F64Mapping::from_stored((1ull << 63) - 1)));
  EXPECT_EQ(U32Mapping::from_stored(0x1'0000'0005ull), 5u);
  EXPECT_TRUE(BoolMapping::from_stored(7));
  // The last address byte is the least significant one, so addresses sort as big-endian numbers.
  EXPECT_EQ(Ipv6Mapping::to_stored(Ipv6Addr{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 1u);

  // Strictly increasing over a sorted spread of doubles, negatives, zeros and infinities.
  const double doubles[] = {-INFINITY, -1e300, -2.5, -1e-300, -0.0, 0.0, 1e-300, 2.5, 1e300, INFINITY};
  for (std::size_t i = 1; i < std::size(doubles); ++i) {
    EXPECT_LT(F64Mapping::to_stored(doubles[i - 1]), F64Mapping::to_stored(doubles[i])) << i;
    // Bit patterns are compared because == would not notice a lost sign on zero.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(F64Mapping::from_stored(F64Mapping::to_stored(doubles[i]))),
              std::bit_cast<std::uint64_t>(doubles[i]));
  }
}

TEST(TypedViewTest, I64AndDateTimeColumns) {
  for (const auto& column : typed_columns<I64Mapping>({-5, 0, 7, -5, 7})) {
    EXPECT_EQ(column->min_value(), -5);
    EXPECT_EQ(column->max_value(), 7);
    EXPECT_EQ(column->get_val(0), -5);
    EXPECT_EQ(filter<std::int64_t>(*column, -5, 0), (std::vector<std::uint32_t>{0, 1, 3}));
    // A low bound above the high one selects nothing; it is not swapped.
    EXPECT_EQ(filter<std::int64_t>(*column, 1, -1), (std::vector<std::uint32_t>{}));
  }
  const std::vector<DateTime> times = {DateTime{-86'400'000'000'000}, DateTime{0},
                                       DateTime{1'700'000'000'000'000'000}};
  for (const auto& column : typed_columns<DateTimeMapping>(times)) {
    auto it = column->iter();
    for (const auto& t : times) EXPECT_EQ(it->next(), t);
    EXPECT_EQ(column->min_value(), times[0]);
    // Only the middle time, 0, lies between -1 and 5; the first one is negative and must sort
    // below both bounds.
    EXPECT_EQ(filter<DateTime>(*column, DateTime{-1}, DateTime{5}), (std::vector<std::uint32_t>{1}));
  }
}

TEST(TypedViewTest, F64RangesFollowTheNumericOrder) {
  for (const auto& column : typed_columns<F64Mapping>({-2.5, -0.0, 0.0, 2.5})) {
    EXPECT_EQ(column->min_value(), -2.5);
    EXPECT_EQ(filter<double>(*column, -0.0, 0.0), (std::vector<std::uint32_t>{1, 2}));
    // The filter follows the stored order, in which the two zeros differ, so a range starting at
    // 0.0 leaves out the row holding -0.0.
    EXPECT_EQ(filter<double>(*column, 0.0, 0.0), (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(filter<double>(*column, -1.5, 2.0), (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(filter<double>(*column, -3.0, 3.0), (std::vector<std::uint32_t>{0, 1, 2, 3}));
  }
  // Random doubles against a scan, for every codec.
  const std::uint64_t seed = 0x5eed0003;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> dist(-1000.0, 1000.0);
  // 900 rows are enough for the Linear codec to take part as well.
  std::vector<double> values(900);
  // Rounding to quarters allows at most 8001 distinct values, so repeats are likely. The bounds
  // below stay unrounded and mostly fall between stored values.
  for (auto& v : values) v = std::round(dist(rng) * 4) / 4;
  for (const auto& column : typed_columns<F64Mapping>(values)) {
    for (int i = 0; i < 30; ++i) {
      // low is initialised before high uses it, and the added width is not negative, so these
      // ranges are never reversed.
      const double low = dist(rng), high = low + std::abs(dist(rng));
      std::vector<std::uint32_t> expect;
      for (std::uint32_t r = 0; r < values.size(); ++r) {
        if (values[r] >= low && values[r] <= high) expect.push_back(r);
      }
      ASSERT_EQ(filter<double>(*column, low, high), expect) << low << ".." << high;
    }
    std::vector<double> range(values.size());
    column->get_range(0, range);
    ASSERT_EQ(range, values);
  }
}

TEST(TypedViewTest, BoolAndRowIdColumns) {
  for (const auto& column : typed_columns<BoolMapping>({true, false, true})) {
    // false sorts before true, so true..false is a reversed range and is empty.
    EXPECT_EQ(filter<bool>(*column, true, false), (std::vector<std::uint32_t>{}));
    EXPECT_EQ(filter<bool>(*column, true, true), (std::vector<std::uint32_t>{0, 2}));
    EXPECT_FALSE(column->min_value());
    // A plain array is used because std::vector<bool> packs its elements and offers no contiguous
    // bools to write into.
    bool out[3];
    const std::uint32_t rows[] = {2, 1, 0};
    column->get_vals(rows, out);
    EXPECT_TRUE(out[0] && !out[1] && out[2]);
  }
  // A stored value above 2^32 - 1 reads as its low 32 bits (writers never store one).
  auto ids = open_as<std::uint32_t>(encode_with(CodecType::Bitpacked, {3, 0x1'0000'0007ull}));
  // 0x1'0000'0007 is 2^32 + 7, and dropping the upper half leaves 7.
  EXPECT_EQ(ids->get_val(1), 7u);
  std::vector<std::optional<std::uint32_t>> opt(2);
  const std::uint32_t rows[] = {0, 1};
  ids->get_vals_opt(rows, opt);
  EXPECT_EQ(opt[0], 3u);
}

TEST(ConvertingViewTest, StoredU64FormsOfTypedColumns) {
  auto i64 = open_as<std::int64_t>(encode_with(CodecType::Bitpacked, stored<I64Mapping>({-5, 0, 7})));
  auto as_u64 = i64_as_u64(i64);
  // This view shows the stored form and not the number: -5 reads as 2^63 - 5.
  EXPECT_EQ(as_u64->get_val(0), I64Mapping::to_stored(-5));
  EXPECT_EQ(as_u64->min_value(), I64Mapping::to_stored(-5));
  // Bounds are in stored form as well, so starting at the form of 0 leaves out the row holding -5.
  EXPECT_EQ(filter<std::uint64_t>(*as_u64, I64Mapping::to_stored(0), ~0ull),
            (std::vector<std::uint32_t>{1, 2}));
  auto it = as_u64->iter();
  EXPECT_EQ(it->nth(2), I64Mapping::to_stored(7));

  auto flags = open_as<bool>(encode_with(CodecType::Bitpacked, {1, 0, 1}));
  auto flags_u64 = bool_as_u64(flags);
  EXPECT_EQ(filter<std::uint64_t>(*flags_u64, 1, 1), (std::vector<std::uint32_t>{0, 2}));
  // The high bound may exceed the largest bool; 0..100 still covers both values and selects each
  // row.
  EXPECT_EQ(filter<std::uint64_t>(*flags_u64, 0, 100), (std::vector<std::uint32_t>{0, 1, 2}));
  // No stored bool is 2 or 3: such a range must not select the rows holding true.
  EXPECT_EQ(filter<std::uint64_t>(*flags_u64, 2, 3), (std::vector<std::uint32_t>{}));

  auto raw = open_as<std::uint64_t>(encode_with(CodecType::Bitpacked, {4, 5, 6}));
  auto shared = u64_as_u64(raw);
  EXPECT_EQ(shared->get_val(2), 6u);
  EXPECT_EQ(filter<std::uint64_t>(*shared, 5, 9), filter<std::uint64_t>(*raw, 5, 9));
}

TEST(ConvertingViewTest, FloatBoundsOverIntegerColumnsKeepExactlyTheRowsInRange) {
  const std::vector<std::int64_t> ints = {-3, -2, -1, 0, 1, 2, 3};
  auto column =
      i64_to_f64(open_as<std::int64_t>(encode_with(CodecType::Bitpacked, stored<I64Mapping>(ints))));
  // The largest u64 has no exact double and reads as 2^64, which the last case uses as its low
  // bound.
  const std::vector<std::uint64_t> uints = {0, 1, 2, 3, ~0ull};
  auto ucolumn = u64_to_f64(open_as<std::uint64_t>(encode_with(CodecType::Bitpacked, uints)));
  struct Case {
    double low, high;
  };
  // Fractional bounds must move inwards: -1.7..2.9 keeps -1, 0, 1 and 2, while 0.2..0.8 contains
  // no integer. Bounds far outside the integer types must not overflow when converted, and a NaN
  // on either side selects nothing.
  const Case cases[] = {
      {-1.7, 2.9},
      {1.5, 3.5},
      {-2.5, -1.5},
      {0.2, 0.8},
      {-1e30, 1e30},
      {2.0, 2.0},
      {3.0, -3.0},
      {NAN, 1.0},
      {-1.0, NAN},
      {-INFINITY, INFINITY},
      {1.8446744073709552e19, INFINITY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.low << ".." << c.high);
    std::vector<std::uint32_t> expect;
    for (std::uint32_t r = 0; r < ints.size(); ++r) {
      // The expected rows come from converting each integer and comparing as doubles, so the view
      // has to agree with its own converted values.
      const double v = static_cast<double>(ints[r]);
      if (v >= c.low && v <= c.high) expect.push_back(r);
    }
    EXPECT_EQ(filter<double>(*column, c.low, c.high), expect);
    std::vector<std::uint32_t> uexpect;
    for (std::uint32_t r = 0; r < uints.size(); ++r) {
      const double v = static_cast<double>(uints[r]);
      if (v >= c.low && v <= c.high) uexpect.push_back(r);
    }
    EXPECT_EQ(filter<double>(*ucolumn, c.low, c.high), uexpect);
  }
  EXPECT_EQ(column->get_val(0), -3.0);
  EXPECT_EQ(ucolumn->max_value(), 18446744073709551616.0);

  // Above 2^53 many integers share one double: 2^60 - 1 reads as 2^60 and belongs in [2^60, 2^60].
  const std::vector<std::uint64_t> big = {(1ull << 60) - 1, 1ull << 60, (1ull << 60) + 512, 5};
  auto big_column = u64_to_f64(open_as<std::uint64_t>(encode_with(CodecType::Bitpacked, big)));
  const double two60 = 1152921504606846976.0;
  // Doubles just above 2^60 are 256 apart, so 2^60 + 512 is exact and falls outside, while 2^60 -
  // 1 rounds up to the bound.
  EXPECT_EQ(filter<double>(*big_column, two60, two60), (std::vector<std::uint32_t>{0, 1}));
  // The next double below 2^60 is 2^60 - 128, a different low bound that must still select the
  // same two rows.
  EXPECT_EQ(filter<double>(*big_column, std::nextafter(two60, 0.0), two60),
            (std::vector<std::uint32_t>{0, 1}));
}

TEST(ConvertingViewTest, ReinterpretingCoercionsClampBoundsToTheSharedRange) {
  const std::vector<std::uint64_t> uints = {0, 5, 1ull << 40};
  auto as_i64 = u64_to_i64(open_as<std::uint64_t>(encode_with(CodecType::Bitpacked, uints)));
  // The low bound has to stop at 0: reinterpreted as unsigned, -10 would be 2^64 - 10 and the
  // range would come out empty.
  EXPECT_EQ(filter<std::int64_t>(*as_i64, -10, 5), (std::vector<std::uint32_t>{0, 1}));
  // A range wholly below zero must stay empty; moving both of its ends to 0 would wrongly select
  // row 0.
  EXPECT_EQ(filter<std::int64_t>(*as_i64, -10, -1), (std::vector<std::uint32_t>{}));

  auto as_u64 =
      i64_to_u64(open_as<std::int64_t>(encode_with(CodecType::Bitpacked, stored<I64Mapping>({0, 5, 9}))));
  // An upper bound beyond the i64 range must not wrap into a negative (empty) range.
  EXPECT_EQ(filter<std::uint64_t>(*as_u64, 0, ~0ull), (std::vector<std::uint32_t>{0, 1, 2}));
  // 2^63 is one above the largest i64, so no row can lie in this range.
  EXPECT_EQ(filter<std::uint64_t>(*as_u64, 1ull << 63, ~0ull), (std::vector<std::uint32_t>{}));
  // Unlike i64_as_u64, this conversion keeps the number: 9 reads as 9 and not as its stored form.
  EXPECT_EQ(as_u64->get_val(2), 9u);
}

}  // namespace
}  // namespace textrix::columnar
