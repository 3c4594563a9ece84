/*
 * Writes bytes into ExpUnrolledLinkedList objects and checks that read_to_end returns them
 * unchanged and in order. The list keeps only its bookkeeping, while the bytes live in a
 * MemoryArena, so the arena given to write must also be given to read_to_end. The tests vary what
 * can disturb that round trip: block boundaries, lists sharing an arena, page changes, integer
 * encoding and damaged bookkeeping.
 */
#include "textrix/stacker/exp_unrolled_linked_list.hpp"

#include <random>

#include <gtest/gtest.h>

#include "textrix/stacker/memory_arena.hpp"

namespace textrix {
namespace {

// Steps by 31 modulo 256, so neighbours differ and all 256 values appear before a repeat;
// pattern(3, 7) gives 7, 38, 69.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t salt) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + salt);
  return bytes;
}

TEST(ExpUnrolledLinkedListTest, BlockGrowthByListLength) {
  struct Case {
    std::size_t len;
    std::uint32_t block_num;
    std::uint16_t remaining_cap;
  };
  // Blocks hold 8, 16, ..., 16,384 bytes (blocks 3..14), then 32,768 for block 15 and after.
  const Case cases[] = {
      {0, 2, 0},           // empty: nothing allocated
      {1, 3, 7},           //
      {8, 3, 0},           // block 3 exactly full
      {9, 4, 15},          // a ninth byte opens the 16-byte block 4
      {65528, 15, 0},      // 8 + 16 + ... + 32,768 ends exactly at the end of block 15
      {65529, 16, 32767},  // block 16 stays at 32 KiB
      {200000, 20, static_cast<std::uint16_t>(65528 + 5 * 32768 - 200000)},
  };
  // In the last case blocks 3 to 19 hold 65,528 + 4 * 32,768 = 196,600 bytes, so 200,000 needs
  // block 20 and leaves 29,368 free.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    MemoryArena arena;
    ExpUnrolledLinkedList list;
    const auto bytes = pattern(c.len, 7);
    list.write(arena, bytes);
    EXPECT_EQ(list.block_num, c.block_num);
    EXPECT_EQ(list.remaining_cap, c.remaining_cap);
    EXPECT_EQ(list.is_empty(), c.len == 0);
    std::vector<std::uint8_t> out;
    list.read_to_end(arena, out);
    EXPECT_EQ(out, bytes);
  }
}

TEST(ExpUnrolledLinkedListTest, InterleavedListsInOneArenaReadBackInOrder) {
  const std::uint32_t seed = 20260;
  SCOPED_TRACE(::testing::Message() << "seed=" << seed);
  // The raw engine output is fixed by the C++ standard, so the seed gives the same steps on every
  // platform.
  std::mt19937 rng(seed);
  MemoryArena arena;
  std::vector<ExpUnrolledLinkedList> lists(50);
  std::vector<std::vector<std::uint8_t>> model(lists.size());
  for (int step = 0; step < 20000; ++step) {
    const std::size_t which = rng() % lists.size();
    // Lengths run from 0 to 39, so empty writes are covered too.
    const auto chunk = pattern(rng() % 40, static_cast<std::uint8_t>(step));
    lists[which].write(arena, chunk);
    model[which].insert(model[which].end(), chunk.begin(), chunk.end());
  }
  EXPECT_GT(arena.num_pages(), 0u);
  for (std::size_t i = 0; i < lists.size(); ++i) {
    std::vector<std::uint8_t> out;
    lists[i].read_to_end(arena, out);
    ASSERT_EQ(out, model[i]) << "list " << i;
  }
}

TEST(ExpUnrolledLinkedListTest, ListsCrossPagesOfALoweredArena) {
  MemoryArena arena(ArenaLimits{4096, 64});  // the 2,052-byte block 9 leaves room for one per page
  ExpUnrolledLinkedList list;
  // These 4,088 bytes exactly fill nine blocks. With 4 bytes of overhead each, the first eight
  // take 2,072 bytes; another 2,052 would pass 4,096, so the last block opens a second page.
  const auto bytes = pattern(8 + 16 + 32 + 64 + 128 + 256 + 512 + 1024 + 2048, 3);
  list.write(arena, bytes);
  EXPECT_GT(arena.num_pages(), 1u);
  std::vector<std::uint8_t> out;
  list.read_to_end(arena, out);
  EXPECT_EQ(out, bytes);
}

TEST(ExpUnrolledLinkedListTest, VIntsUseTheEngineForm) {
  MemoryArena arena;
  ExpUnrolledLinkedList list;
  // Seven bits per byte, lowest first, with the high bit set on the last byte: 300 = 2 * 128 + 44
  // becomes 0x2C, 0x82.
  for (std::uint32_t v : {0u, 127u, 128u, 300u, 0xFFFFFFFFu}) list.write_vint_u32(arena, v);
  std::vector<std::uint8_t> out;
  list.read_to_end(arena, out);
  const std::vector<std::uint8_t> expected = {0x80, 0xFF, 0x00, 0x81, 0x2C, 0x82,
                                              0x7F, 0x7F, 0x7F, 0x7F, 0x8F};
  EXPECT_EQ(out, expected);
}

TEST(ExpUnrolledLinkedListDeathTest, ReportsBrokenMetadata) {
  // The statement runs in a child process, and the expected text is a regular expression, hence
  // the escaped brackets and full stops.
  EXPECT_DEATH(
      {
        MemoryArena arena;
        ExpUnrolledLinkedList list;
        const std::uint8_t byte = 1;
        list.write(arena, std::span<const std::uint8_t>(&byte, 1));
        list.remaining_cap = 9;  // block 3 holds 8 bytes
        std::vector<std::uint8_t> out;
        list.read_to_end(arena, out);
      },
      "ExpUnrolledLinkedList metadata corruption detected: remaining_cap \\(9\\) > block_size \\(8\\)\\. "
      "This indicates a serious bug, please report! \\(block_num=3, head=Addr\\(0\\), tail=Addr\\(1\\)\\)");
}

}  // namespace
}  // namespace textrix
