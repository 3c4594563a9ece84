/*
 * Checks the bit set at 64-bit word boundaries, against a std::set model, and through its
 * serialized bytes. The serialized form matters twice: its layout is pinned directly, and its word
 * area is the input of and_assign_words.
 */
#include "textrix/common/bit_set.hpp"

#include <random>
#include <set>

#include <gtest/gtest.h>

namespace textrix {
namespace {

TEST(BitSetTest, FullAndEmptyKeepBitsAboveMaxClear) {
  struct Case {
    std::uint32_t max_value;
    std::size_t words;
    std::uint64_t last_word;
  };
  // 64 values fill one word exactly; 65 need a second word in which only bit 0, for value 64, may
  // be set.
  const Case cases[] = {{0, 0, 0}, {1, 1, 1}, {63, 1, (1ULL << 63) - 1}, {64, 1, ~0ULL}, {65, 2, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_value);
    const BitSet full = BitSet::full_up_to(c.max_value);
    EXPECT_EQ(full.num_words(), c.words);
    EXPECT_EQ(full.len(), c.max_value);
    if (c.words > 0) {
      EXPECT_EQ(full.words().back(), c.last_word);
    }
    const BitSet empty = BitSet::empty_up_to(c.max_value);
    EXPECT_EQ(empty.num_words(), c.words);
    EXPECT_EQ(empty.len(), 0u);
  }
}

TEST(BitSetTest, LenTracksInsertRemoveAgainstModel) {
  // A fixed seed replays the same sequence on each run.
  const unsigned seed = 42;
  std::mt19937 rng(seed);
  BitSet s = BitSet::empty_up_to(1000);
  std::set<std::uint32_t> model;
  for (int i = 0; i < 5000; ++i) {
    const std::uint32_t v = rng() % 1000;
    if (rng() % 2) {
      s.insert(v);
      model.insert(v);
    } else {
      s.remove(v);
      model.erase(v);
    }
    // Values repeat, so inserting a present value or removing an absent one must leave len
    // unchanged, as it does in the model.
    ASSERT_EQ(s.len(), model.size()) << "seed " << seed;
  }
  for (std::uint32_t v = 0; v < 1000; ++v) ASSERT_EQ(s.contains(v), model.count(v) == 1) << v;
}

TEST(BitSetTest, FirstNonzeroWordAndAndAssign) {
  BitSet s = BitSet::empty_up_to(200);  // 4 words
  EXPECT_FALSE(s.first_nonzero_word(0).has_value());
  // Index 4 is one past the last word and must give no result.
  EXPECT_FALSE(s.first_nonzero_word(4).has_value());
  s.insert(130);
  // 130 / 64 = 2, so the value lies in word 2.
  EXPECT_EQ(s.first_nonzero_word(0), 2u);
  EXPECT_EQ(s.first_nonzero_word(2), 2u);
  EXPECT_FALSE(s.first_nonzero_word(3).has_value());

  BitSet full = BitSet::full_up_to(200);
  BitSet other = BitSet::empty_up_to(200);
  other.insert(3);
  other.insert(130);
  const auto bytes = other.serialize();
  // The first 4 bytes hold the maximum value, not bits, so they are skipped.
  full.and_assign_words(std::span<const std::uint8_t>(bytes).subspan(4));
  EXPECT_EQ(full.len(), 2u);
  EXPECT_TRUE(full.contains(3));
  EXPECT_TRUE(full.contains(130));
  EXPECT_FALSE(full.contains(4));

  // A shorter word area leaves later words alone, and len still counts them.
  BitSet wide = BitSet::full_up_to(128);
  const auto one_word = BitSet::empty_up_to(64).serialize();
  wide.and_assign_words(std::span<const std::uint8_t>(one_word).subspan(4));
  EXPECT_EQ(wide.len(), 64u);
}

TEST(BitSetTest, SerializedLayoutIsLittleEndianBitmap) {
  BitSet s = BitSet::empty_up_to(70);
  s.insert(9);
  s.insert(64);
  const auto bytes = s.serialize();
  // 70 values need two 8-byte words after the 4-byte header.
  ASSERT_EQ(bytes.size(), 4u + 16u);
  EXPECT_EQ(bytes[0], 70);
  EXPECT_EQ(bytes[4 + 1], 0x02);  // value 9: bit 1 of byte 1
  EXPECT_EQ(bytes[4 + 8], 0x01);  // value 64: bit 0 of byte 8
}

}  // namespace
}  // namespace textrix
