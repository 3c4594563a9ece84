// The compact space: which gaps are cut, the exact value block, reads by row and by range, the
// compact-code view, and refusal of corrupt blocks.
#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "textrix/columnar/column_values/tests/test_util.hpp"
#include "textrix/columnar/column_values/u128_based/compact_space/build_compact_space.hpp"
#include "textrix/columnar/column_values/u128_based/compact_space/compact_space_reader.hpp"

namespace textrix::columnar {
namespace {

using testing::bytes;
constexpr u128 kU128Max = ~u128{0};

std::vector<std::uint8_t> encode(const std::vector<u128>& values) {
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(serialize_compact_space_values(values, out).has_value());
  return out;
}

ColumnValuesPtr<Ipv6Addr> open_ipv6(const std::vector<std::uint8_t>& block) {
  auto opened = open_compact_space_ipv6_values(OwnedBytes(block));
  EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().display());
  return opened ? *opened : nullptr;
}

Ipv6Addr addr(u128 v) { return Ipv6Mapping::from_stored(v); }

TEST(BuildCompactSpaceTest, CutsOnlyTheGapsThatPayOff) {
  std::vector<u128> staged = {0, 21, 52};
  for (u128 v = 55; v <= 97; v += 3) staged.push_back(v);
  staged.push_back(99);
  struct Case {
    const char* name;
    std::vector<u128> values;
    std::uint32_t rows;
    std::vector<CodeSpan> expect;
  };
  const Case cases[] = {
      {"no values", {}, 0, {{0, 0, 1}}},
      {"one value", {77}, 5, {{77, 77, 1}}},
      {"the two extremes", {0, kU128Max}, 2, {{0, 0, 1}, {kU128Max, kU128Max, 2}}},
      {"gap of one", {10, 11, 13}, 3, {{10, 13, 1}}},
      {"cut would not pay", {10, 14}, 2, {{10, 14, 1}}},
      {"cut pays with many rows", {10, 14}, 100, {{10, 10, 1}, {14, 14, 2}}},
      {"gaps of 2 and 3 values never cut", {0, 3, 6, 9}, 1000, {{0, 9, 1}}},
      // The larger blank alone keeps 7 bits; with the smaller one the width drops to 6 and two
      // blanks (72 bits) cost less than 100 rows save.
      {"staged blanks go together", staged, 100, {{0, 0, 1}, {21, 21, 2}, {52, 99, 3}}},
      {"staged blanks do not pay", staged, 50, {{0, 99, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto space = build_compact_space(c.values, c.rows, kCompactSpaceCostPerBlank);
    ASSERT_TRUE(space.has_value());
    EXPECT_EQ(space->ranges(), c.expect);
  }
}

TEST(CompactSpaceTest, CodeLookupsBothWays) {
  const CompactSpace space({{10, 10, 1}, {14, 20, 2}, {100, 100, 9}});
  struct Case {
    u128 value;
    std::expected<std::uint32_t, std::size_t> code;
  };
  const Case cases[] = {
      {10, 1},
      {14, 2},
      {19, 7},
      {20, 8},
      {100, 9},
      {0, std::unexpected(0)},
      {11, std::unexpected(1)},
      {50, std::unexpected(2)},
      {101, std::unexpected(3)},
  };
  for (const auto& c : cases) EXPECT_EQ(space.value_to_code(c.value), c.code);
  EXPECT_EQ(space.code_to_value(1), u128{10});
  EXPECT_EQ(space.code_to_value(2), u128{14});
  EXPECT_EQ(space.code_to_value(7), u128{19});
  EXPECT_EQ(space.code_to_value(9), u128{100});
  EXPECT_FALSE(space.code_to_value(0).has_value());
  EXPECT_FALSE(CompactSpace().code_to_value(1).has_value());
  EXPECT_EQ(CompactSpace().value_to_code(5), std::unexpected(std::size_t{0}));
}

TEST(CompactSpaceTest, EmptyAndConstantColumns) {
  const auto empty = encode({});
  EXPECT_EQ(empty, bytes({0x80, 0x01,                          // header
                          0,    0,    0,    0,    0, 0, 0, 0,  // reserved
                          0x80, 0x80, 0x80, 0x01,              // min, max, rows, bits
                          0x81, 0x80, 0x80,                    // one range 0 ..= 0
                          0x0F, 0x00, 0x00, 0x00}));           // footer length
  auto column = open_ipv6(empty);
  EXPECT_EQ(column->num_vals(), 0u);
  EXPECT_FALSE(column->iter()->next().has_value());

  auto constant = open_ipv6(encode(std::vector<u128>(9, 1)));
  for (std::uint32_t r = 0; r < 9; ++r) EXPECT_EQ(constant->get_val(r), addr(1));
  EXPECT_EQ(constant->min_value(), constant->max_value());
  // ::1 is fifteen zero octets and then 1.
  EXPECT_EQ(constant->get_val(0)[15], 1);
  EXPECT_EQ(constant->get_val(0)[14], 0);
}

TEST(CompactSpaceTest, RangeFiltersAcrossGaps) {
  // 100 rows alternating 10 and 14: the gap 11 ..= 13 is cut, codes 1 and 2.
  std::vector<u128> values(100);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = i % 2 == 0 ? 10 : 14;
  const auto block = encode(values);
  auto column = open_ipv6(block);
  std::vector<std::uint32_t> even, odd, all;
  for (std::uint32_t r = 0; r < 100; ++r) {
    (r % 2 == 0 ? even : odd).push_back(r);
    all.push_back(r);
  }

  struct Case {
    u128 from, to;
    std::vector<std::uint32_t> expect;
  };
  const Case cases[] = {{11, 20, odd}, {0, 12, even}, {10, 14, all}, {0, kU128Max, all}};
  for (const auto& c : cases) {
    std::vector<std::uint32_t> rows;
    column->get_row_ids_for_value_range(addr(c.from), addr(c.to), 0, 100, rows);
    EXPECT_EQ(rows, c.expect);
  }
  // Whole range inside one gap, or reversed: the output is not touched at all.
  std::vector<std::uint32_t> sentinel = {777};
  column->get_row_ids_for_value_range(addr(11), addr(13), 0, 100, sentinel);
  column->get_row_ids_for_value_range(addr(15), addr(9), 0, 100, sentinel);
  EXPECT_EQ(sentinel, std::vector<std::uint32_t>{777});

  auto codes = open_compact_space_code_values(OwnedBytes(block));
  ASSERT_TRUE(codes.has_value());
  EXPECT_EQ((*codes)->get_val(0), 1u);
  EXPECT_EQ((*codes)->get_val(1), 2u);
  EXPECT_EQ((*codes)->min_value(), 1u);
  EXPECT_EQ((*codes)->max_value(), 2u);
  struct CodeCase {
    std::uint64_t low, high;
    std::vector<std::uint32_t> expect;
  };
  const CodeCase code_cases[] = {
      {2, 2, odd},
      // A lower bound of 0 lies below every code and must not fail.
      {0, 1, even},
      // Bounds above 2^32 must not be cut to their low 32 bits.
      {1ull << 32, (1ull << 32) + 2, {}},
      {1, (1ull << 32) + 1, all},
  };
  for (const auto& c : code_cases) {
    std::vector<std::uint32_t> rows;
    (*codes)->get_row_ids_for_value_range(c.low, c.high, 0, 100, rows);
    EXPECT_EQ(rows, c.expect) << c.low << ".." << c.high;
  }
}

TEST(CompactSpaceTest, RandomAddressesRoundTripAndFilter) {
  const std::uint64_t seed = 0x5eed0004;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  // Clusters of nearby addresses (dense subnets) plus scattered ones and repeats.
  const u128 bases[] = {0, u128{0xFFFF} << 32, u128{0x2001'0DB8} << 96, kU128Max - 5000};
  std::vector<u128> values(3000);
  for (auto& v : values) {
    const int kind = static_cast<int>(rng() % 10);
    if (kind < 7)
      v = bases[rng() % 4] + rng() % 4000;
    else if (kind < 9)
      v = (u128{rng()} << 64) | rng();
    else
      v = values[rng() % 10];
  }
  for (auto& v : values)
    if (v > kU128Max - 5000 + 4000) v = kU128Max - 5000 + 4000;
  auto column = open_ipv6(encode(values));
  ASSERT_NE(column, nullptr);
  ASSERT_EQ(column->num_vals(), values.size());
  for (std::uint32_t r = 0; r < values.size(); ++r)
    ASSERT_EQ(Ipv6Mapping::to_stored(column->get_val(r)), values[r]);
  EXPECT_EQ(Ipv6Mapping::to_stored(column->min_value()), *std::min_element(values.begin(), values.end()));
  EXPECT_EQ(Ipv6Mapping::to_stored(column->max_value()), *std::max_element(values.begin(), values.end()));
  std::vector<Ipv6Addr> batch(values.size());
  column->get_range(0, batch);
  for (std::size_t i = 0; i < batch.size(); ++i)
    ASSERT_EQ(batch[i], column->get_val(static_cast<std::uint32_t>(i)));

  for (int i = 0; i < 60; ++i) {
    u128 a = values[rng() % values.size()] + rng() % 5 - 2;
    u128 b = i % 3 == 0 ? a + rng() % 50 : values[rng() % values.size()] + rng() % 5 - 2;
    if (a > b && i % 4 != 0) std::swap(a, b);
    const auto start = static_cast<std::uint32_t>(rng() % values.size());
    const auto end = static_cast<std::uint32_t>(start + rng() % 2000);
    std::vector<std::uint32_t> expect;
    for (std::uint32_t r = start; r < std::min<std::size_t>(end, values.size()); ++r) {
      if (values[r] >= a && values[r] <= b) expect.push_back(r);
    }
    std::vector<std::uint32_t> rows;
    column->get_row_ids_for_value_range(addr(a), addr(b), start, end, rows);
    ASSERT_EQ(rows, expect) << i;
  }
}

TEST(CompactSpaceTest, CorruptBlocksAreErrors) {
  const auto good = encode({10, 14, 10, 14, 10});
  const std::size_t header = 2;
  const std::size_t footer_len = good[good.size() - 4];
  struct Case {
    const char* name;
    std::vector<std::uint8_t> block;
    IoErrorKind kind;
    const char* message;  // nullptr: any message
  };
  ASSERT_GT(good.size(), footer_len + 4 + header);
  const std::size_t len_at = good.size() - 4;
  auto with_footer_len = [&](std::uint8_t len) {
    auto b = good;
    b.at(len_at) = len;
    return b;
  };
  auto cut_footer = good;  // the footer ends inside the first range's VInt
  cut_footer.erase(cut_footer.end() - 6, cut_footer.end() - 4);
  cut_footer[cut_footer.size() - 4] = static_cast<std::uint8_t>(footer_len - 2);
  auto zero_code = good;  // rows 0..4 get code 0 (none is assigned)
  zero_code[header] = 0;
  auto bad_width = good;
  bad_width[good.size() - 4 - footer_len + 8 + 3] = 60;  // after reserved, min, max, rows
  const Case cases[] = {
      {"footer length 7", with_footer_len(7), IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {"footer beyond block", with_footer_len(200), IoErrorKind::InvalidData, nullptr},
      {"footer cut in a VInt", cut_footer, IoErrorKind::InvalidData,
       "Reach end of buffer while reading VInt"},
      {"code 0", zero_code, IoErrorKind::InvalidData, nullptr},
      {"width 60", bad_width, IoErrorKind::InvalidData, nullptr},
      {"unknown codec code", bytes({0x85, 0x02}), IoErrorKind::InvalidData, "Unknown code `2.`"},
      {"no codec code", bytes({0x85}), IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {"cut header VInt", bytes({0x05}), IoErrorKind::InvalidData, "Reach end of buffer while reading VInt"},
      {"three bytes", bytes({0x85, 0x01, 0x00}), IoErrorKind::InvalidData, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open_compact_space_ipv6_values(OwnedBytes(c.block));
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind(), c.kind);
    if (c.message) {
      EXPECT_EQ(opened.error().message(), c.message);
    }
    EXPECT_FALSE(open_compact_space_code_values(OwnedBytes(c.block)).has_value());
  }
}

}  // namespace
}  // namespace textrix::columnar
