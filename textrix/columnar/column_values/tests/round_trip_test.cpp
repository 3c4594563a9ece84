// Every codec stores every column shape exactly, and every read path (row, batch, range,
// iteration, value-range filter) agrees with the values written.
#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "textrix/columnar/column_values/column_values.hpp"
#include "textrix/columnar/column_values/tests/test_util.hpp"

namespace textrix::columnar {
namespace {

using testing::encode_with;
using testing::make_values;
using testing::open_as;
using testing::Shape;

// The names only label failure traces; a value outside the three listed codecs reads as "?".
const char* codec_name(CodecType c) {
  switch (c) {
    case CodecType::Bitpacked:
      return "bitpacked";
    case CodecType::Linear:
      return "linear";
    case CodecType::BlockwiseLinear:
      return "blockwise";
  }
  return "?";
}

// Reference answer for the range filters: one pass in row order with both value bounds inclusive.
// A low above high matches nothing, and an end past the last row is cut to the column's length.
std::vector<std::uint32_t> brute_force(const std::vector<std::uint64_t>& values, std::uint64_t low,
                                       std::uint64_t high, std::uint32_t start, std::uint32_t end) {
  std::vector<std::uint32_t> rows;
  for (std::uint32_t r = start; r < std::min<std::size_t>(end, values.size()); ++r) {
    if (values[r] >= low && values[r] <= high) rows.push_back(r);
  }
  return rows;
}

// All read paths of one opened column against the values it was written from.
void check_column(const ColumnValues<std::uint64_t>& column, const std::vector<std::uint64_t>& values,
                  std::mt19937_64& rng) {
  const auto n = static_cast<std::uint32_t>(values.size());
  // An ASSERT here returns from this helper only, so the calling test carries on with its next
  // column.
  ASSERT_EQ(column.num_vals(), n);
  // An empty column has no smallest or largest element to dereference, so the bounds are compared
  // only when rows exist.
  if (n > 0) {
    EXPECT_EQ(column.min_value(), *std::min_element(values.begin(), values.end()));
    EXPECT_EQ(column.max_value(), *std::max_element(values.begin(), values.end()));
  }
  for (std::uint32_t r = 0; r < n; ++r) ASSERT_EQ(column.get_val(r), values[r]) << "row " << r;

  auto it = column.iter();
  EXPECT_EQ(it->size_hint(), (std::pair<std::size_t, std::size_t>(n, n)));
  for (std::uint32_t r = 0; r < n; ++r) ASSERT_EQ(it->next(), values[r]);
  // After exactly n values the iterator must report its end rather than repeat or invent a row.
  EXPECT_FALSE(it->next().has_value());

  // Everything below draws rows with rng() % n, which would divide by zero on an empty column.
  if (n == 0) return;
  // Batch reads: unsorted, repeated rows and every remainder of the blocks of four.
  for (std::size_t len : {0, 1, 2, 3, 4, 5, 9, 33}) {
    std::vector<std::uint32_t> rows(len);
    for (auto& r : rows) r = static_cast<std::uint32_t>(rng() % n);
    std::vector<std::uint64_t> got(len);
    column.get_vals(rows, got);
    std::vector<std::optional<std::uint64_t>> got_opt(len);
    column.get_vals_opt(rows, got_opt);
    for (std::size_t i = 0; i < len; ++i) {
      ASSERT_EQ(got[i], values[rows[i]]);
      ASSERT_EQ(got_opt[i], values[rows[i]]);
    }
    const std::uint64_t start = rng() % n;
    // The range is cut at the column's end: with n = 5, start = 3 and len = 9 it holds two values,
    // rows 3 and 4.
    std::vector<std::uint64_t> range(std::min<std::uint64_t>(len, n - start));
    column.get_range(start, range);
    for (std::size_t i = 0; i < range.size(); ++i) ASSERT_EQ(range[i], values[start + i]);
  }
  // The tail of the column, where reads go through the short-tail path.
  std::vector<std::uint64_t> tail(std::min<std::uint32_t>(n, 11));
  // Columns shorter than 11 rows are read whole here, from row 0.
  column.get_range(n - tail.size(), tail);
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), values.end() - tail.size()));

  // Value-range filters against a scan, with bounds on, between and outside the values and
  // windows that end beyond the column.
  for (int i = 0; i < 40; ++i) {
    // Adding 0, 1 or 2 and taking 1 away puts the bound just below, on or just above a stored
    // value. Below a stored 0 it wraps to the largest u64, which the scan compares in the same
    // way.
    std::uint64_t a = values[rng() % n] + (rng() % 3) - 1;
    // Every fifth round asks for a single value, low equal to high.
    std::uint64_t b = i % 5 == 0 ? a : values[rng() % n] + (rng() % 3) - 1;
    if (i % 7 == 0) std::swap(a, b);  // sometimes an empty range
    // One round selects the full u64 range, so each row of its window must come back.
    if (i == 1) a = 0, b = ~0ull;
    // The start may equal n, which gives an empty window that must select nothing.
    const auto start = static_cast<std::uint32_t>(rng() % (n + 1));
    const auto end = std::min<std::uint32_t>(n, start + static_cast<std::uint32_t>(rng() % 1500));
    std::vector<std::uint32_t> rows;
    column.get_row_ids_for_value_range(a, b, start, end, rows);
    // Comparing whole vectors also fixes the order: row ids are counted from the start of the
    // column, not of the window, and ascend.
    ASSERT_EQ(rows, brute_force(values, a, b, start, end))
        << "[" << a << ", " << b << "] rows " << start << ".." << end;
  }
}

TEST(RoundTripTest, EveryCodecStoresEveryShape) {
  const std::uint64_t seed = 0x5eed0001;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  const Shape shapes[] = {Shape::Monotonic,  Shape::Constant, Shape::Noisy,     Shape::Outliers,
                          Shape::Decreasing, Shape::Wide,     Shape::Timestamps};
  // 511, 512 and 513 sit around the shortest length at which the Linear codec is run; 0, 1 and 5
  // cover empty and tiny columns.
  const std::size_t sizes[] = {0, 1, 5, 511, 512, 513, 1100, 2600};
  const CodecType codecs[] = {CodecType::Bitpacked, CodecType::Linear, CodecType::BlockwiseLinear};
  for (Shape shape : shapes) {
    for (std::size_t n : sizes) {
      // The values are built once per shape and size, so each codec is checked against the same
      // data.
      const auto values = make_values(shape, n, seed + n);
      for (CodecType codec : codecs) {
        // encode_with expects its one codec to apply, so Linear is left out for columns under 512
        // rows.
        if (codec == CodecType::Linear && n < 512) continue;
        SCOPED_TRACE(::testing::Message()
                     << testing::shape_name(shape) << " n=" << n << " " << codec_name(codec));
        auto column = open_as<std::uint64_t>(encode_with(codec, values));
        ASSERT_NE(column, nullptr);
        check_column(*column, values, rng);
      }
    }
  }
}

TEST(RoundTripTest, EveryBitpackedFormDecodesAtEveryOffset) {
  // Amplitudes that select each constant-width form and a spread of generic widths, with a gcd
  // and minimum so the normalisation is exercised too; 67 rows put fields at every bit offset
  // and several in the last seven bytes of the stream.
  const std::uint64_t seed = 0x5eed0002;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  // The loop covers widths 0 to 56 and 64.
  for (std::uint32_t width = 0; width <= 64; ++width) {
    if (width > 56 && width < 64) continue;
    const std::uint64_t amplitude = bit_mask(width);
    const std::uint64_t gcd = width <= 40 ? 3 : 1;
    // At width 64 the amplitude fills the whole u64 range, so a minimum of 1000 would make the
    // largest value wrap.
    const std::uint64_t min = width == 64 ? 0 : 1000;
    std::vector<std::uint64_t> values(67);
    // The remainder stays below the amplitude, so the amplitude itself is written separately
    // afterwards. Width 0 has amplitude 0, which cannot be a divisor, and gives 67 equal values.
    for (auto& v : values) v = min + gcd * (amplitude == 0 ? 0 : rng() % amplitude);
    values[5] = min + gcd * amplitude;  // the largest field of the width
    // Row 66 is the last one, so a field with its top bit set also ends the stream.
    values[66] = min + gcd * amplitude;
    // The minimum must really occur, or the spread could need fewer bits. With amplitude 7 the
    // values run from 1000 to 1000 + 3 * 7 = 1021.
    values[0] = min;
    SCOPED_TRACE(::testing::Message() << "width " << width);
    auto column = open_as<std::uint64_t>(encode_with(CodecType::Bitpacked, values));
    ASSERT_NE(column, nullptr);
    check_column(*column, values, rng);
  }
}

TEST(RoundTripTest, IteratorSkipAndNth) {
  const std::vector<std::uint64_t> values = {10, 20, 30, 40, 50};
  for (CodecType codec : {CodecType::Bitpacked, CodecType::BlockwiseLinear}) {
    auto column = open_as<std::uint64_t>(encode_with(codec, values));
    auto it = column->iter();
    EXPECT_EQ(it->nth(0), 10u);
    // skip returns how many of the requested rows it could not pass. Here 20 and 30 are passed in
    // full, which leaves 40 and 50.
    EXPECT_EQ(it->skip(2), 0u);
    EXPECT_EQ(it->size_hint().first, 2u);
    EXPECT_EQ(it->next(), 40u);
    EXPECT_EQ(it->skip(4), 3u);  // one row was left to skip, three were not
    EXPECT_FALSE(it->next().has_value());
    // These calls use fresh iterators because the one above is exhausted. Position 5 is one past
    // the last of five rows.
    EXPECT_FALSE(column->iter()->nth(5).has_value());
    EXPECT_EQ(column->iter()->nth(4), 50u);
  }
  auto empty = open_as<std::uint64_t>(encode_with(CodecType::Bitpacked, {}));
  auto it = empty->iter();
  EXPECT_EQ(it->size_hint(), (std::pair<std::size_t, std::size_t>(0, 0)));
  EXPECT_FALSE(it->next().has_value());
  EXPECT_EQ(it->skip(3), 3u);
}

TEST(RoundTripTest, BitpackedRangeFilterExamples) {
  auto column = open_as<std::uint64_t>(encode_with(CodecType::Bitpacked, {10, 15, 20, 25}));
  struct Case {
    std::uint64_t low, high;
    std::vector<std::uint32_t> expect;
  };
  // The values lie in steps of 5 above 10, so a low bound between two steps counts upwards and a
  // high bound downwards. 11..19 becomes step 1 to step 1, which is row 1; 12..14 becomes step 1
  // to step 0, which is empty.
  const Case cases[] = {
      {11, 19, {1}},   {12, 14, {}},    {0, 9, {}},   {0, 10, {0}},
      {21, 1000, {3}}, {26, ~0ull, {}}, {20, 10, {}}, {0, ~0ull, {0, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint32_t> rows;
    column->get_row_ids_for_value_range(c.low, c.high, 0, 4, rows);
    EXPECT_EQ(rows, c.expect) << c.low << ".." << c.high;
  }
}

TEST(RoundTripTest, BatchReadsRefuseListsOfDifferentLengths) {
  auto column = open_as<std::uint64_t>(encode_with(CodecType::Bitpacked, {1, 2, 3, 4}));
  const std::vector<std::uint32_t> rows = {0, 1, 2};
  std::vector<std::uint64_t> out(4);
  std::vector<std::optional<std::uint64_t>> out_opt(2);
  // EXPECT_DEATH runs the call in a child process, so the column can be used again afterwards. The
  // pattern is a regular expression, hence the escaped brackets.
  EXPECT_DEATH(column->get_vals(rows, out), "assertion failed: indexes.len\\(\\) == output.len\\(\\)");
  EXPECT_DEATH(column->get_vals_opt(rows, out_opt), "indexes.len\\(\\) == output.len\\(\\)");
  // An empty row list is no exception: zero rows against four outputs must stop the process too.
  EXPECT_DEATH(column->get_vals({}, std::span<std::uint64_t>(out)), "indexes.len");
}

}  // namespace
}  // namespace textrix::columnar
