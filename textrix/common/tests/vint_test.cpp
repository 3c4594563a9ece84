/*
 * Pins the VInt byte format with fixed encodings, then checks the readers on round trips and on
 * malformed input. The readers take the span by reference and move it, so the tests look at the
 * cursor after a read as well as at the value: an empty cursor shows that exactly the written
 * bytes were consumed. Fatal ASSERT checks come before the dereferences, because reading a value
 * out of a failed std::expected is undefined.
 */
#include "textrix/common/vint.hpp"

#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace textrix {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes encode(std::uint64_t v) {
  Bytes out;
  append_vint(v, out);
  return out;
}

TEST(VIntTest, EncodesAtEveryLengthBoundary) {
  struct Case {
    std::uint64_t value;
    Bytes expect;
  };
  // 2^63 shows the longest form: bit 63 is 9 * 7, so nine zero groups precede a tenth that holds
  // 1, written as 0x81.
  const Case cases[] = {
      {0, {0x80}},
      {127, {0xFF}},
      {128, {0x00, 0x81}},
      {300, {0x2C, 0x82}},
      {(1ULL << 14) - 1, {0x7F, 0xFF}},
      {1ULL << 14, {0x00, 0x00, 0x81}},
      {1ULL << 63, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x81}},
      {~0ULL, {0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x81}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(encode(c.value), c.expect);
    EXPECT_EQ(vint_len(c.value), c.expect.size());
    std::span<const std::uint8_t> cursor(c.expect);
    auto back = read_vint_u64(cursor);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.value);
    EXPECT_TRUE(cursor.empty());
  }
  // Each power of 7 bits adds one byte.
  for (unsigned bits = 7; bits < 64; bits += 7) {
    // At bits = 63, 2^63 - 1 takes 9 bytes and 2^63 takes 10.
    EXPECT_EQ(vint_len((1ULL << bits) - 1), bits / 7) << bits;
    EXPECT_EQ(vint_len(1ULL << bits), bits / 7 + 1) << bits;
  }
}

TEST(VIntTest, RandomValuesRoundTripInOneStream) {
  const unsigned seed = 20261217;
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> values;
  Bytes stream;
  for (int i = 0; i < 2000; ++i) {
    // The second draw picks a shift of 0 to 63, so short encodings turn up too; unshifted 64-bit
    // draws would nearly all need 9 or 10 bytes.
    const std::uint64_t v = rng() >> (rng() % 64);
    values.push_back(v);
    append_vint(v, stream);
  }
  std::span<const std::uint8_t> cursor(stream);
  for (std::uint64_t v : values) {
    auto r = read_vint_u64(cursor);
    ASSERT_TRUE(r.has_value()) << "seed " << seed;
    ASSERT_EQ(*r, v) << "seed " << seed;
  }
  EXPECT_TRUE(cursor.empty());
}

TEST(VIntTest, U64ReadWithoutStopByteFailsAndDrainsCursor) {
  const Bytes bytes = {0x05, 0x06};
  std::span<const std::uint8_t> cursor(bytes);
  auto r = read_vint_u64(cursor);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(r.error().message(), "Reach end of buffer while reading VInt");
  EXPECT_TRUE(cursor.empty());

  // An over-long corrupt value must not be undefined behaviour; it reads, with extra groups dropped.
  const Bytes overlong(15, 0x7F);
  // The fifteen groups take shifts 0 to 98 and the stop byte 105, so only the first ten land below
  // bit 64.
  Bytes with_stop = overlong;
  with_stop.push_back(0x81);
  std::span<const std::uint8_t> c2(with_stop);
  EXPECT_TRUE(read_vint_u64(c2).has_value());
}

TEST(VIntTest, U32ReaderLimitsAndFifthByte) {
  struct Case {
    Bytes bytes;
    bool ok;
    std::uint32_t value;
    std::size_t used;
  };
  // In the first row the low four groups give 0x0FFFFFFF and 0x0F << 28 adds 0xF0000000. In the
  // second, 0x10 << 28 is 2^32, which 32 bits cannot hold.
  const Case cases[] = {
      {{0x7F, 0x7F, 0x7F, 0x7F, 0x8F}, true, 0xFFFFFFFFu, 5},
      {{0x00, 0x00, 0x00, 0x00, 0x90}, true, 0, 5},  // only the low 4 bits of byte 5 count
      {{0x2C, 0x82, 0xAA}, true, 300, 2},
      {{0x80}, true, 0, 1},
      {{}, false, 0, 0},
      {{0x01, 0x02}, false, 0, 0},
      {{0x01, 0x02, 0x03, 0x04, 0x05, 0x86}, false, 0, 0},  // no stop bit within 5 bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    auto r = read_vint_u32_at(c.bytes);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->first, c.value);
      EXPECT_EQ(r->second, c.used);
      std::span<const std::uint8_t> cursor(c.bytes);
      ASSERT_EQ(read_vint_u32(cursor).value(), c.value);
      // With 0xAA behind the two bytes of 300, one byte must remain.
      EXPECT_EQ(cursor.size(), c.bytes.size() - c.used);
    } else {
      EXPECT_EQ(r.error().message(), "Corrupted data. Invalid VInt 32");
      EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData);
    }
  }
}

TEST(VIntTest, U128RoundTripsUpToNineteenBytes) {
  const unsigned __int128 max = ~static_cast<unsigned __int128>(0);
  // 2^64 needs bit 64, which a 64-bit accumulator would lose.
  for (unsigned __int128 v :
       {static_cast<unsigned __int128>(0), static_cast<unsigned __int128>(~0ULL) + 1, max}) {
    Bytes out;
    write_vint_u128(v, out);
    std::span<const std::uint8_t> cursor(out);
    auto r = read_vint_u128(cursor);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(*r == v);
    if (v == max) {
      EXPECT_EQ(out.size(), 19u);
      EXPECT_EQ(out.back(), 0x83);  // 128 = 18*7 + 2 bits in the last group
    }
  }
}

}  // namespace
}  // namespace textrix
