/*
 * Checks the serialised bit set: which buffer lengths `open` accepts, how a value maps to a byte
 * and a bit, and whether counts and intersections match the `BitSet` objects they were built from.
 */
#include "textrix/ownedbytes/read_only_bit_set.hpp"

#include <gtest/gtest.h>

namespace textrix {
namespace {

OwnedBytes bytes_of(std::vector<std::uint8_t> v) { return OwnedBytes(std::move(v)); }

TEST(ReadOnlyBitSetTest, OpenChecksLengths) {
  struct Case {
    std::size_t size;
    bool ok;
  };
  // A buffer is a 4-byte length followed by whole 8-byte words: 4, 12 and 20 fit, 3 is shorter
  // than the length field, and 4 + 8 + 3 ends inside a word.
  const Case cases[] = {{0, false}, {3, false}, {4, true}, {12, true}, {20, true}, {4 + 8 + 3, false}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> v(c.size, 0);
    EXPECT_EQ(ReadOnlyBitSet::open(bytes_of(v)).has_value(), c.ok) << c.size;
  }
}

TEST(ReadOnlyBitSetTest, ContainsUsesByteAddressing) {
  // The first four bytes are the little-endian maximum, 16. In the word after them, 0x02 in byte 1
  // stands for value 1 * 8 + 1 = 9.
  std::vector<std::uint8_t> v = {16, 0, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0};
  auto s = ReadOnlyBitSet::open(bytes_of(v));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->max_value(), 16u);
  EXPECT_TRUE(s->contains(9));  // bit 1 of byte 1
  EXPECT_FALSE(s->contains(8));
}

TEST(ReadOnlyBitSetTest, AliveCountAndIntersect) {
  BitSet a = BitSet::empty_up_to(100);
  BitSet b = BitSet::empty_up_to(100);
  for (std::uint32_t v : {1u, 50u, 99u}) a.insert(v);
  for (std::uint32_t v : {50u, 99u, 7u}) b.insert(v);
  auto alive = AliveBitSet::open(OwnedBytes(a.serialize()));
  ASSERT_TRUE(alive.has_value());
  EXPECT_EQ(alive->alive_count(), 3u);
  EXPECT_TRUE(alive->is_alive(50));
  // Value 2 was never inserted: absence from the set is what counts as deleted.
  EXPECT_TRUE(alive->is_deleted(2));

  const auto both =
      ReadOnlyBitSet::intersect(ReadOnlyBitSet::from_bit_set(a), ReadOnlyBitSet::from_bit_set(b));
  EXPECT_EQ(both.count_ones(), 2u);
  EXPECT_TRUE(both.contains(99));
  EXPECT_FALSE(both.contains(1));
  // `and_assign` changes its left operand, so it gets a copy, and `a` stays intact for the check
  // below.
  BitSet mutable_a = a;
  and_assign(mutable_a, ReadOnlyBitSet::from_bit_set(b));
  EXPECT_EQ(mutable_a.len(), 2u);
  EXPECT_TRUE(mutable_a.contains(50));
  EXPECT_FALSE(mutable_a.contains(7));
  EXPECT_DEATH(ReadOnlyBitSet::intersect(ReadOnlyBitSet::from_bit_set(a),
                                         ReadOnlyBitSet::from_bit_set(BitSet::empty_up_to(10))),
               "different sizes");
}

}  // namespace
}  // namespace textrix
