#include "textrix/columnar/column_values/u64_based/column_stats.hpp"

#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "textrix/columnar/column_values/tests/test_util.hpp"

namespace textrix::columnar {
namespace {

using testing::bytes;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

ColumnStats collect(const std::vector<std::uint64_t>& values) {
  ColumnStatsCollector collector;
  for (auto v : values) collector.collect(v);
  return collector.finalize();
}

TEST(ColumnStatsTest, CollectorFindsGcdMinMaxAndRows) {
  struct Case {
    std::vector<std::uint64_t> values;
    ColumnStats expect;  // gcd, min, max, rows
  };
  const Case cases[] = {
      {{}, {1, 0, 0, 0}},
      {{42}, {1, 42, 42, 1}},
      {{42, 42, 42}, {1, 42, 42, 3}},
      {{10, 16, 22}, {6, 10, 22, 3}},
      {{7, 3}, {4, 3, 7, 2}},
      {{0, kMax}, {kMax, 0, kMax, 2}},
      {{100, 40, 70, 10}, {30, 10, 100, 4}},
      {{9, 15, 10}, {1, 9, 15, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.values));
    EXPECT_EQ(collect(c.values), c.expect);
  }
}

TEST(ColumnStatsTest, SerialisedBytesAndSizes) {
  struct Case {
    ColumnStats stats;
    std::vector<std::uint8_t> expect;
  };
  const Case cases[] = {
      {{1, 0, 0, 0}, bytes({0x80, 0x81, 0x80, 0x80})},
      {{4, 5, 17, 4}, bytes({0x85, 0x84, 0x83, 0x84})},
      {{5, 7, 7 + 5 * 999, 1000}, bytes({0x87, 0x85, 0x67, 0x87, 0x68, 0x87})},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out;
    write_column_stats(c.stats, out);
    EXPECT_EQ(out, c.expect);
    EXPECT_EQ(column_stats_num_bytes(c.stats), c.expect.size());
    std::span<const std::uint8_t> cursor = out;
    auto back = read_column_stats(cursor);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.stats);
    EXPECT_TRUE(cursor.empty());
  }
}

TEST(ColumnStatsTest, ReadRejectsZeroGcdAndCutVInts) {
  struct Case {
    std::vector<std::uint8_t> input;
    const char* message;
  };
  const Case cases[] = {
      // The zero gcd is reported even though the amplitude and rows are missing.
      {bytes({0x85, 0x80}), "GCD of 0 is forbidden"},
      {bytes({0x85, 0x84, 0x03}), "Reach end of buffer while reading VInt"},
      {bytes({}), "Reach end of buffer while reading VInt"},
      {bytes({0x85, 0x84, 0x83}), "Reach end of buffer while reading VInt"},
  };
  for (const auto& c : cases) {
    std::span<const std::uint8_t> cursor = c.input;
    auto result = read_column_stats(cursor);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), IoErrorKind::InvalidData);
    EXPECT_EQ(result.error().message(), c.message);
  }
}

TEST(ColumnStatsTest, BitWidthSkipsFiftySevenToSixtyThree) {
  const std::pair<std::uint64_t, std::uint32_t> cases[] = {
      {0, 0},           {1, 1},           {2, 2},     {3, 2}, {255, 8}, {256, 9}, {(1ull << 56) - 1, 56},
      {1ull << 56, 64}, {1ull << 62, 64}, {kMax, 64},
  };
  for (auto [value, width] : cases) EXPECT_EQ(num_bits(value), width) << value;
  EXPECT_EQ(bit_mask(0), 0u);
  EXPECT_EQ(bit_mask(64), kMax);
}

TEST(ColumnStatsTest, ExactDividerMatchesDivision) {
  const std::uint64_t seed = 20261217;
  SCOPED_TRACE(seed);
  std::mt19937_64 rng(seed);
  const std::uint64_t divisors[] = {1, 2, 3, 7, 10, 1000, (1ull << 32) + 1, kMax / 3, kMax};
  for (std::uint64_t d : divisors) {
    ExactDivider divider(d);
    for (int i = 0; i < 2000; ++i) {
      const std::uint64_t n = i < 3 ? kMax - static_cast<std::uint64_t>(i) : rng() >> (rng() % 64);
      ASSERT_EQ(divider.divide(n), n / d) << n << " / " << d;
    }
  }
}

}  // namespace
}  // namespace textrix::columnar
