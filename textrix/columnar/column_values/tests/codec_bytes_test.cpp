// The exact bytes of each codec and the sizes the codec choice compares.
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "textrix/columnar/column_values/tests/test_util.hpp"
#include "textrix/columnar/column_values/u64_based/blockwise_linear.hpp"
#include "textrix/columnar/column_values/u64_based/linear.hpp"
#include "textrix/columnar/column_values/u64_based/serialize_u64.hpp"

namespace textrix::columnar {
namespace {

using testing::bytes;
using testing::encode_with;
using testing::open_as;

std::vector<std::uint64_t> line_values(std::size_t n, std::uint64_t start, std::int64_t step) {
  std::vector<std::uint64_t> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = start + static_cast<std::uint64_t>(step * static_cast<std::int64_t>(i));
  return v;
}

std::optional<std::uint64_t> estimate_of(CodecType codec, const std::vector<std::uint64_t>& values) {
  auto estimator = make_codec_estimator(codec);
  ColumnStatsCollector collector;
  for (auto v : values) {
    collector.collect(v);
    estimator->collect(v);
  }
  estimator->finalize();
  return estimator->estimate(collector.finalize());
}

TEST(CodecBytesTest, BitpackedWritesNormalisedFields) {
  const std::vector<std::uint64_t> values = {5, 9, 13, 17};
  EXPECT_EQ(encode_with(CodecType::Bitpacked, values), bytes({0x00, 0x85, 0x84, 0x83, 0x84, 0xE4}));

  // An amplitude of 2^56 needs width 64: one whole 8-byte field per row.
  const std::vector<std::uint64_t> wide = {0, 1ull << 56, 1};
  const auto block = encode_with(CodecType::Bitpacked, wide);
  const auto stats_len = 1 + 1 + 9 + 1;  // VInts of 0, 1 (the gcd), 2^56 and 3
  EXPECT_EQ(block.size(), 1 + stats_len + 24u);
  auto column = open_as<std::uint64_t>(block);
  EXPECT_EQ(column->get_val(1), 1ull << 56);
  EXPECT_EQ(column->get_val(2), 1u);

  // Only 0 and the largest u64: the gcd is the whole span, one bit per row.
  const std::vector<std::uint64_t> extremes = {~0ull, 0, ~0ull};
  auto two = open_as<std::uint64_t>(encode_with(CodecType::Bitpacked, extremes));
  for (std::uint32_t r = 0; r < 3; ++r) EXPECT_EQ(two->get_val(r), extremes[r]);
}

TEST(CodecBytesTest, LinearWritesLineAndResiduals) {
  // Rising: the line passes through every value, no residual bits.
  EXPECT_EQ(encode_with(CodecType::Linear, line_values(512, 1000, 3)),
            bytes({0x01, 0x68, 0x87, 0x83, 0x7F, 0x83, 0x00, 0x84,  // codec, stats
                   0x00, 0x00, 0x00, 0x00, 0xB0,                    // slope 3 * 2^32
                   0x68, 0x87,                                      // intercept 1000
                   0x00}));                                         // width 0

  // Falling: the complement slope evaluates one below the exact line from row 1 on, so every
  // row but the first stores a residual of 1.
  const auto falling = line_values(512, 5000, -2);
  const auto block = encode_with(CodecType::Linear, falling);
  auto reader = open_linear_reader(OwnedBytes(std::vector<std::uint8_t>(block.begin() + 1, block.end())));
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(reader->line(), (Line{~(2ull << 32), 5000}));
  EXPECT_EQ(reader->line().eval(1), 4997u);
  EXPECT_EQ(reader->bit_width(), 1u);
  const std::vector<std::uint8_t> residuals(block.end() - 64, block.end());
  EXPECT_EQ(residuals[0], 0xFE);
  EXPECT_TRUE(std::all_of(residuals.begin() + 1, residuals.end(), [](auto b) { return b == 0xFF; }));
  auto column = open_as<std::uint64_t>(block);
  for (std::uint32_t r = 0; r < 512; ++r) ASSERT_EQ(column->get_val(r), falling[r]) << r;
}

TEST(CodecBytesTest, BlockwiseLinearWorkedExample) {
  const auto values = line_values(1000, 7, 5);
  const auto block = encode_with(CodecType::BlockwiseLinear, values);
  EXPECT_EQ(block, bytes({0x02, 0x87, 0x85, 0x67, 0x87, 0x68, 0x87,        // codec, stats
                          0x00, 0x00, 0x00, 0x00, 0x90, 0x80, 0x00,        // block 0
                          0x00, 0x00, 0x00, 0x00, 0x90, 0x00, 0x84, 0x00,  // block 1
                          0x0F, 0x00, 0x00, 0x00}));                       // metadata length
  auto column = open_as<std::uint64_t>(block);
  EXPECT_EQ(column->get_val(700), 3507u);
  EXPECT_EQ(column->get_val(511), 7 + 5 * 511u);
  EXPECT_EQ(column->get_val(512), 7 + 5 * 512u);

  // Zero rows: the statistics and a metadata length of 0.
  EXPECT_EQ(encode_with(CodecType::BlockwiseLinear, {}),
            bytes({0x02, 0x80, 0x81, 0x80, 0x80, 0x00, 0x00, 0x00, 0x00}));
}

TEST(CodecBytesTest, BlockwiseLinearBlocksStartAtEightByteBoundaries) {
  // Block 0 noisy (non-zero width), block 1 constant (width 0), block 2 noisy again: block 2
  // starts where block 1 does.
  std::vector<std::uint64_t> values(1300);
  for (std::size_t i = 0; i < values.size(); ++i) {
    values[i] = (i >= 512 && i < 1024) ? 9 : (i * 7919) % 1000;
  }
  const auto block = encode_with(CodecType::BlockwiseLinear, values);
  auto reader =
      open_blockwise_linear_reader(OwnedBytes(std::vector<std::uint8_t>(block.begin() + 1, block.end())));
  ASSERT_TRUE(reader.has_value());
  const auto& blocks = reader->blocks();
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_GT(blocks[0].width, 0u);
  EXPECT_EQ(blocks[1].width, 0u);
  EXPECT_EQ(blocks[1].data_start_offset, 64u * blocks[0].width);
  EXPECT_EQ(blocks[2].data_start_offset, blocks[1].data_start_offset);
  auto column = open_as<std::uint64_t>(block);
  for (std::uint32_t r = 0; r < values.size(); ++r) ASSERT_EQ(column->get_val(r), values[r]) << r;
}

TEST(CodecBytesTest, EstimatesOfEachCodec) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> values;
    std::optional<std::uint64_t> bitpacked, linear, blockwise;
  };
  std::vector<std::uint64_t> constant(1000, 42);
  const Case cases[] = {
      {"empty", {}, 4, std::nullopt, 8},
      // The linear codec needs 512 values to train its line.
      {"511 rows", line_values(511, 0, 1), 6 + 575, std::nullopt, std::nullopt},
      {"600 rows 1000+3r", line_values(600, 1000, 3), std::nullopt, 15, std::nullopt},
      // The gcd gain of the blockwise estimate saturates at 0.
      {"1000 rows 7+5r", line_values(1000, 7, 5), 1256, std::nullopt, 0},
      {"constant", constant, 1 + 1 + 1 + 2, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.bitpacked) {
      EXPECT_EQ(estimate_of(CodecType::Bitpacked, c.values), c.bitpacked);
    }
    if (c.blockwise) {
      EXPECT_EQ(estimate_of(CodecType::BlockwiseLinear, c.values), c.blockwise);
    }
    if (c.linear || c.values.size() < 512) {
      EXPECT_EQ(estimate_of(CodecType::Linear, c.values), c.linear);
    }
  }
  EXPECT_TRUE(estimate_of(CodecType::Linear, line_values(512, 0, 1)).has_value());
}

TEST(CodecBytesTest, PickCheapestKeepsTheEarlierCandidateOnTies) {
  using E = std::vector<std::optional<std::uint64_t>>;
  struct Case {
    E estimates;
    std::optional<std::size_t> expect;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{std::nullopt, std::nullopt}, std::nullopt},
      {{10, 10}, 0},
      {{10, 9}, 1},
      {{std::nullopt, 7, 7}, 1},
      {{5, std::nullopt, 4}, 2},
      {{0, 0, 0}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(pick_cheapest(c.estimates), c.expect);
}

TEST(CodecBytesTest, ChoiceDriversPickTheSmallestCodec) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> values;
    std::span<const CodecType> candidates;
    CodecType expect;
  };
  const Case cases[] = {
      {"empty", {}, kValueColumnCodecs, CodecType::Bitpacked},
      {"line", line_values(1000, 7, 5), kValueColumnCodecs, CodecType::BlockwiseLinear},
      {"offsets", line_values(600, 1000, 3), kMonotonicCodecs, CodecType::Linear},
      {"short offsets", line_values(100, 0, 3), kMonotonicCodecs, CodecType::Bitpacked},
      {"noise", testing::make_values(testing::Shape::Wide, 700, 5), kAllCodecs, CodecType::Bitpacked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> out;
    auto written = serialize_u64_with_codecs(SpanValues<std::uint64_t>(c.values), c.candidates, out);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(*written, c.expect);
    EXPECT_EQ(out.front(), static_cast<std::uint8_t>(c.expect));
  }

  std::vector<std::uint8_t> out;
  const CodecType only_linear[] = {CodecType::Linear};
  const auto few = line_values(10, 0, 1);
  auto failed = serialize_u64_with_codecs(SpanValues<std::uint64_t>(few), only_linear, out);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(failed.error().message(), "No available applicable codec.");
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace textrix::columnar
