/*
 * Checks the bit writer, the bit reader and the value-range filter against slow, independent code:
 * the writer against a bit-by-bit read, the filter against a loop of single gets. Values pass
 * through a BitRunWriter into a byte vector, which is complete only after flush, and are then read
 * back by index or by range. Random values come from fixed seeds, so a failing case repeats. The
 * SIMD mode is shared by the whole process, so tests that change it put it back to Auto.
 */
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "textrix/bitpacker/bit_run_reader.hpp"
#include "textrix/bitpacker/bit_run_writer.hpp"

namespace textrix {
namespace {

// Independent oracle: reads `width` bits at bit address `bit` one bit at a time.
std::uint64_t read_bits(const std::vector<std::uint8_t>& bytes, std::uint64_t bit, unsigned width) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i) {
    // Bits are numbered from the lowest bit of byte 0: address 10 is bit 2 of byte 1. The checked
    // at() below throws on a short buffer, so a lost tail fails the test instead of reading stray
    // memory.
    const std::uint64_t b = bit + i;
    if ((bytes.at(b / 8) >> (b % 8)) & 1) v |= std::uint64_t{1} << i;
  }
  return v;
}

std::uint64_t max_of(unsigned width) {
  // Shifting a 64-bit value by 64 is undefined, so the full width has its own case. Width 0 gives
  // 1 - 1 = 0.
  return width == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width) - 1;
}

// Runs the body once with the AVX2 filter allowed and once forced scalar.
class BitRunSimdTest : public ::testing::TestWithParam<BitPackerSimd> {
 protected:
  void SetUp() override { set_bitpacker_simd(GetParam()); }
  // Without this, tests run later in the same process would inherit the forced scalar mode.
  void TearDown() override { set_bitpacker_simd(BitPackerSimd::Auto); }
};

TEST(BitWidthTest, FollowsTheWidthRule) {
  // Widths follow the significant bits up to 56, then jump to 64: 2^56 would need 57 bits and gets
  // 64. A value of 56 bits at bit offset 7 still ends within 63 bits, so one 8-byte load covers
  // it.
  struct Case {
    std::uint64_t amplitude;
    std::uint8_t width;
  } cases[] = {{0, 0},
               {1, 1},
               {2, 2},
               {255, 8},
               {256, 9},
               {(std::uint64_t{1} << 56) - 1, 56},
               {std::uint64_t{1} << 56, 64},
               {std::uint64_t{1} << 62, 64},
               {~std::uint64_t{0}, 64}};
  for (const auto& c : cases) EXPECT_EQ(bit_width_for(c.amplitude), c.width) << c.amplitude;
}

// Mixed widths in one run, every width 0..64 landing at every bit offset 0..7; the bytes must
// match a bit-by-bit oracle, and the length must be exactly ceil(bits / 8).
TEST(BitRunWriterTest, MixedWidthsMatchBitOracle) {
  const unsigned seed = 1234;
  std::mt19937_64 rng(seed);
  std::vector<std::uint8_t> out;
  BitRunWriter writer;
  struct Written {
    std::uint64_t bit, value;
    unsigned width;
  };
  std::vector<Written> written;
  std::uint64_t bit = 0;
  for (unsigned width = 0; width <= 64; ++width) {
    for (unsigned offset = 0; offset < 8; ++offset) {
      // A 1..7 bit filler value brings the next value to the wanted bit offset.
      const unsigned filler = (offset + 8 - bit % 8) % 8;
      // With bit = 13 and offset = 2 the filler is (2 + 8 - 5) % 8 = 5, and 13 + 5 = 18 has offset
      // 2. A filler of 0 means the position already fits.
      if (filler) {
        writer.write(0, static_cast<std::uint8_t>(filler), out);
        written.push_back({bit, 0, filler});
        bit += filler;
      }
      ASSERT_EQ(bit % 8, offset);
      // Odd offsets write all ones, which exposes bits lost or spilled at the edges; even offsets
      // write random bits.
      const std::uint64_t value = (offset % 2) ? max_of(width) : (rng() & max_of(width));
      writer.write(value, static_cast<std::uint8_t>(width), out);
      written.push_back({bit, value, width});
      bit += width;
    }
  }
  writer.flush(out);
  ASSERT_EQ(out.size(), (bit + 7) / 8) << "seed " << seed;
  // Compared only after the flush, because until then the last bits may still be held in the
  // writer.
  for (const auto& w : written) {
    EXPECT_EQ(read_bits(out, w.bit, w.width), w.value) << "width " << w.width << " seed " << seed;
  }
}

TEST(BitRunWriterTest, SixtyFourBitValueStraddlesWords) {
  std::vector<std::uint8_t> out;
  BitRunWriter writer;
  writer.write(5, 3, out);
  writer.write(0xFEDCBA9876543210ull, 64, out);
  writer.write(17, 5, out);
  // 3 + 64 + 5 = 72 bits were written: one full 64-bit word has left the writer and 8 bits wait,
  // so the flush brings the output to 9 bytes.
  EXPECT_EQ(writer.pending_bits(), 8);
  writer.flush(out);
  ASSERT_EQ(out.size(), 9u);
  EXPECT_EQ(read_bits(out, 0, 3), 5u);
  EXPECT_EQ(read_bits(out, 3, 64), 0xFEDCBA9876543210ull);
  EXPECT_EQ(read_bits(out, 67, 5), 17u);
  writer.flush(out);  // nothing pending: writes nothing
  EXPECT_EQ(out.size(), 9u);
}

// Single-width runs read back through the reader, including the tail values whose 8-byte load
// would run past the end of the data.
TEST(BitRunReaderTest, ReadsEveryIndexOfEveryWidth) {
  const unsigned seed = 99;
  std::mt19937_64 rng(seed);
  for (unsigned width = 0; width <= 64; ++width) {
    // Widths 57 to 63 are left out because constructing a reader with them stops the process.
    if (width > 56 && width < 64) continue;
    // Eight values of any width fill whole bytes, so counts 7, 8 and 9 end before, on and after
    // such a boundary.
    for (unsigned count : {1u, 7u, 8u, 9u, 23u}) {
      std::vector<std::uint64_t> values(count);
      std::vector<std::uint8_t> out;
      BitRunWriter writer;
      for (unsigned i = 0; i < count; ++i) {
        values[i] = (i % 3 == 0) ? max_of(width) : (rng() & max_of(width));
        writer.write(values[i], static_cast<std::uint8_t>(width), out);
      }
      writer.flush(out);
      const BitRunReader reader(width);
      for (unsigned i = 0; i < count; ++i) {
        ASSERT_EQ(reader.get(i, out), values[i])
            << "width " << width << " count " << count << " index " << i << " seed " << seed;
      }
    }
  }
}

TEST(BitRunReaderTest, MaskOfEdgeWidths) {
  EXPECT_EQ(BitRunReader(0).mask(), 0u);
  EXPECT_EQ(BitRunReader(56).mask(), (std::uint64_t{1} << 56) - 1);
  EXPECT_EQ(BitRunReader(64).mask(), ~std::uint64_t{0});
  EXPECT_EQ(BitRunReader(0).get(1000, {}), 0u);  // width 0 never touches the data
}

TEST(BitRunReaderDeathTest, RefusesImpossibleWidthsAndReadsPastTheEnd) {
  // The expected text is a regular expression, hence the escaped star and bars.
  EXPECT_DEATH(BitRunReader(57), "assertion failed: num_bits <= 7 \\* 8 \\|\\| num_bits == 64");
  EXPECT_DEATH(BitRunReader(65), "assertion failed");
  // Four bytes hold the 8-bit values 0 .. 3. Index 5 lies beyond them, and the range 0 .. 5 needs
  // a fifth byte for index 4.
  const std::vector<std::uint8_t> data(4, 0xFF);
  EXPECT_DEATH(BitRunReader(8).get(5, data), "out of range");
  std::vector<std::uint32_t> ids;
  EXPECT_DEATH(BitRunReader(8).get_ids_for_value_range(0, 10, 0, 5, data, ids),
               "Requested index is out of bounds.");
}

// Reference for the filter: the value bounds are both inclusive, while the index range excludes
// `end`.
std::vector<std::uint32_t> slow_ids(const BitRunReader& reader, std::uint64_t lo, std::uint64_t hi,
                                    std::uint32_t start, std::uint32_t end,
                                    const std::vector<std::uint8_t>& data) {
  std::vector<std::uint32_t> ids;
  for (std::uint32_t i = start; i < end; ++i) {
    const std::uint64_t v = reader.get(i, data);
    if (v >= lo && v <= hi) ids.push_back(i);
  }
  return ids;
}

TEST_P(BitRunSimdTest, ValueRangeMatchesSlowLoop) {
  const unsigned seed = 4242;
  std::mt19937_64 rng(seed);
  for (unsigned width : {0u, 1u, 3u, 7u, 8u, 13u, 31u, 32u, 33u, 56u, 64u}) {
    // The random windows below end at index 107 at most, so 140 values keep them clear of the
    // run's end.
    const unsigned count = 140;
    std::vector<std::uint8_t> data;
    BitRunWriter writer;
    for (unsigned i = 0; i < count; ++i) writer.write(rng() & max_of(width), width, data);
    writer.flush(data);
    const BitRunReader reader(width);
    std::vector<std::uint32_t> ids{7, 7, 7};  // stale content must be replaced
    for (std::uint32_t start = 0; start < 8; ++start) {
      for (std::uint32_t len = 0; len <= 100; ++len) {
        std::uint64_t lo = rng() & max_of(width), hi = rng() & max_of(width);
        if (lo > hi) std::swap(lo, hi);
        reader.get_ids_for_value_range(lo, hi, start, start + len, data, ids);
        ASSERT_EQ(ids, slow_ids(reader, lo, hi, start, start + len, data))
            << "width " << width << " start " << start << " len " << len << " seed " << seed;
      }
      // Windows that end at the run's last value, where the unchecked 8-byte loads must stop.
      const std::uint64_t quarter = max_of(width) / 4;
      // For widths 0 and 1 `quarter` is 0, so this asks for the value 0 alone.
      reader.get_ids_for_value_range(quarter, 3 * quarter, start, count, data, ids);
      ASSERT_EQ(ids, slow_ids(reader, quarter, 3 * quarter, start, count, data)) << "width " << width;
    }
  }
}

TEST_P(BitRunSimdTest, ValueRangeBoundsAboveThirtyTwoBits) {
  std::vector<std::uint8_t> data;
  BitRunWriter writer;
  const std::uint32_t values[] = {0, 4294967295u, 17, 4294967295u, 3, 0, 9, 12, 4294967294u, 1};
  for (std::uint32_t v : values) writer.write(v, 32, data);
  writer.flush(data);
  const BitRunReader reader(32);
  std::vector<std::uint32_t> ids;
  // The lower bound 2^32 does not fit 32 bits. Cut down to 32 bits it would become 0 and match all
  // ten values instead of none.
  reader.get_ids_for_value_range(std::uint64_t{1} << 32, ~std::uint64_t{0}, 0, 10, data, ids);
  EXPECT_TRUE(ids.empty());
  // An upper bound above 32 bits must act as no limit, leaving the two largest values at indexes
  // 1, 3 and 8.
  reader.get_ids_for_value_range(4294967294u, ~std::uint64_t{0}, 0, 10, data, ids);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 3, 8}));
  reader.get_ids_for_value_range(5, 4, 0, 10, data, ids);  // empty value range
  EXPECT_TRUE(ids.empty());
  reader.get_ids_for_value_range(0, 10, 6, 6, data, ids);  // empty index range
  EXPECT_TRUE(ids.empty());

  // Each value of a width 0 run is 0 and takes no bytes, so the range 0 .. 0 matches all 17
  // indexes from 3 to 19 on empty data.
  const BitRunReader zero(0);
  zero.get_ids_for_value_range(0, 0, 3, 20, {}, ids);
  ASSERT_EQ(ids.size(), 17u);
  EXPECT_EQ(ids.front(), 3u);
  EXPECT_EQ(ids.back(), 19u);
  zero.get_ids_for_value_range(1, 5, 3, 20, {}, ids);
  EXPECT_TRUE(ids.empty());
}

INSTANTIATE_TEST_SUITE_P(BothFilters, BitRunSimdTest,
                         ::testing::Values(BitPackerSimd::Auto, BitPackerSimd::Scalar),
                         [](const auto& param_info) {
                           return param_info.param == BitPackerSimd::Auto ? "Auto" : "Scalar";
                         });

TEST(BitRunSimdSwitchTest, ScalarModeDisablesTheVectorFilter) {
  set_bitpacker_simd(BitPackerSimd::Scalar);
  EXPECT_FALSE(bitpacker_simd_active());
  // Returning to Auto tests the CPU detection and also restores the shared setting for other
  // tests.
  set_bitpacker_simd(BitPackerSimd::Auto);
  EXPECT_EQ(bitpacker_simd_active(), __builtin_cpu_supports("avx2") != 0);
}

}  // namespace
}  // namespace textrix
