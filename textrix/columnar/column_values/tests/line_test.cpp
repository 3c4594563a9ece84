#include "textrix/columnar/column_values/u64_based/line.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "textrix/columnar/column_values/tests/test_util.hpp"
#include "textrix/columnar/column_values/u64_based/linear.hpp"

namespace textrix::columnar {
namespace {

std::vector<std::uint64_t> line_values(std::size_t n, std::uint64_t start, std::int64_t step) {
  std::vector<std::uint64_t> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = start + static_cast<std::uint64_t>(step * static_cast<std::int64_t>(i));
  return v;
}

TEST(LineTest, TrainLineFitsSlopeAndLowestIntercept) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> values;
    Line expect;
  };
  const Case cases[] = {
      {"single value", {123}, {0, 0}},
      {"rising", line_values(512, 1000, 3), {3ull << 32, 1000}},
      {"falling", line_values(512, 5000, -2), {~(2ull << 32), 5000}},
      {"constant", std::vector<std::uint64_t>(512, 77), {0, 77}},
      // First and last differ by 2^31 or more: no slope; the intercept is the smallest value
      // not more than 2^32 - 1 below the first one.
      {"steep",
       {10'000'000'000ull, 9'000'000'000ull, 5, 10'000'000'000ull + (1ull << 31)},
       {0, 9'000'000'000ull}},
      // A value below the line lowers the intercept so every training value lies on or above it.
      {"dip", {10, 12, 5, 16}, {2ull << 32, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Line line = train_line(c.values);
    EXPECT_EQ(line, c.expect);
    for (std::uint32_t i = 0; i < c.values.size(); ++i) {
      // Values within 2^32 - 1 below the first one lie on or above the line; the 5 of "steep"
      // is further below and is left under it (the training window's documented blind spot).
      if (c.values[i] + 0xFFFF'FFFFull < c.values[0]) continue;
      EXPECT_LT(c.values[i] - line.eval(i), 1ull << 33) << i;
    }
  }
}

TEST(LineTest, EvalUsesTheSignedHighHalf) {
  EXPECT_EQ((Line{0xFFFF'FFFF'0000'0000ull, 100}).eval(3), 97u);  // a fall of exactly 1 a row
  for (std::uint64_t slope : {0ull, 1ull << 32, ~0ull, 0x8000'0000'0000'0000ull}) {
    EXPECT_EQ((Line{slope, 42}).eval(0), 42u);
  }
  EXPECT_EQ((Line{~(2ull << 32), 5000}).eval(1), 4997u);
  EXPECT_EQ((Line{(1ull << 32) / 3, 0}).eval(3), 0u);  // 0.999.. truncates
}

TEST(LineTest, LinearEstimatorLowersInterceptForDipsAfterTraining) {
  auto values = line_values(1000, 1000, 3);
  values[800] -= 50;  // below the line trained on the first 512 rows
  const auto block = testing::encode_with(CodecType::Linear, values);
  auto reader = open_linear_reader(OwnedBytes(std::vector<std::uint8_t>(block.begin() + 1, block.end())));
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(reader->line().intercept, 950u);
  EXPECT_EQ(reader->bit_width(), 6u);  // residuals 0 ..= 50
  for (std::uint32_t r = 0; r < values.size(); ++r) ASSERT_EQ(reader->get_val(r), values[r]) << r;
}

}  // namespace
}  // namespace textrix::columnar
