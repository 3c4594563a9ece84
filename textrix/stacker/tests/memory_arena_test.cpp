#include "textrix/stacker/memory_arena.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

namespace textrix {
namespace {

TEST(MemoryArenaTest, FillsAPageExactlyThenOpensTheNext) {
  struct Case {
    const char* label;
    ArenaLimits limits;
  };
  const Case cases[] = {{"real 1 MiB pages", ArenaLimits{}}, {"lowered 64-byte pages", ArenaLimits{64, 16}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MemoryArena arena(c.limits);
    const std::size_t page = c.limits.page_bytes;
    EXPECT_EQ(arena.mem_usage(), page);
    const Addr first = arena.allocate_space(page - 4);
    EXPECT_EQ(first, Addr::from_page(0, 0));
    const Addr last = arena.allocate_space(4);  // exactly fills page 0
    EXPECT_EQ(last, Addr::from_page(0, static_cast<std::uint32_t>(page - 4)));
    EXPECT_EQ(arena.num_pages(), 1u);
    const Addr next = arena.allocate_space(1);
    EXPECT_EQ(next, Addr::from_page(1, 0));
    EXPECT_EQ(arena.num_pages(), 2u);
    EXPECT_EQ(arena.mem_usage(), 2 * page);
    // An allocation that does not fit abandons the rest of the page.
    const Addr big = arena.allocate_space(page);
    EXPECT_EQ(big, Addr::from_page(2, 0));
    EXPECT_EQ(arena.last_page_len(), page);
  }
}

TEST(MemoryArenaTest, RecordsAreUnalignedCopiesAndPagesStartZeroed) {
  MemoryArena arena;
  const Addr a = arena.allocate_space(3);
  const Addr b = arena.allocate_space(8);  // odd offset: no alignment
  EXPECT_EQ(b.page_offset(), 3u);
  EXPECT_EQ(arena.read<std::uint64_t>(b), 0u);
  arena.write<std::uint64_t>(b, 0x0102030405060708ull);
  EXPECT_EQ(arena.read<std::uint64_t>(b), 0x0102030405060708ull);
  EXPECT_EQ(arena.data(b)[0], 0x08);  // little-endian in the page
  EXPECT_EQ(arena.data(a)[0], 0);
}

TEST(MemoryArenaTest, PagesCarvedFromSuccessiveBlocksAreZeroedAndDisjoint) {
  // 70 pages span blocks of 1, 2, 4, 8, 16 and 32 pages and part of the next: a page handed out
  // twice, or one running into its neighbour, would show as a stamp overwritten.
  MemoryArena arena;
  constexpr std::uint32_t kPages = 70;
  const std::size_t page = MemoryArena::kPageBytes;
  std::vector<Addr> starts;
  for (std::uint32_t i = 0; i < kPages; ++i) {
    const Addr at = arena.allocate_space(page);  // the first fills the arena's own page 0
    ASSERT_EQ(at, Addr::from_page(i, 0));
    const Addr end = at.offset(static_cast<std::uint32_t>(page - 4));
    ASSERT_EQ(arena.read<std::uint32_t>(at), 0u);
    ASSERT_EQ(arena.read<std::uint32_t>(end), 0u);
    arena.write<std::uint32_t>(at, i);
    arena.write<std::uint32_t>(end, ~i);
    starts.push_back(at);
  }
  for (std::uint32_t i = 0; i < kPages; ++i) {
    EXPECT_EQ(arena.read<std::uint32_t>(starts[i]), i);
    EXPECT_EQ(arena.read<std::uint32_t>(starts[i].offset(static_cast<std::uint32_t>(page - 4))), ~i);
  }
  EXPECT_EQ(arena.mem_usage(), kPages * page);
}

// The resident system pages of [start, start + bytes).
std::size_t resident_pages(const std::uint8_t* start, std::size_t bytes) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t from = reinterpret_cast<std::uintptr_t>(start) & ~(page - 1);
  const std::uintptr_t to = reinterpret_cast<std::uintptr_t>(start) + bytes;
  std::vector<unsigned char> in_core((to - from + page - 1) / page);
  if (::mincore(reinterpret_cast<void*>(from), to - from, in_core.data()) != 0) return SIZE_MAX;
  std::size_t n = 0;
  for (unsigned char c : in_core) n += c & 1;
  return n;
}

TEST(MemoryArenaTest, UntouchedPagesOfANewArenaTakeNoMemory) {
  // A segment writer holds arenas that it may never write (those of fast fields a schema does not
  // have); each new segment drops the old arenas and makes new ones. A 1 MiB page recycled from
  // the heap would come back zeroed by hand, that is resident, however little of it is used.
  const auto system_page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    MemoryArena arena;
    std::uint8_t* page = arena.data(Addr::from_page(0, 0));
    EXPECT_EQ(resident_pages(page, MemoryArena::kPageBytes), 0u);
    const Addr at = arena.allocate_space(MemoryArena::kPageBytes);
    for (std::size_t i = 0; i < MemoryArena::kPageBytes; i += system_page) ASSERT_EQ(page[i], 0u);
    std::memset(arena.data(at), 0xAB, MemoryArena::kPageBytes);  // the next round must not see these
    EXPECT_EQ(resident_pages(page, MemoryArena::kPageBytes), MemoryArena::kPageBytes / system_page);
  }
}

TEST(MemoryArenaDeathTest, RefusesOversizedAllocationsAndTooManyPages) {
  EXPECT_DEATH(
      {
        MemoryArena arena;
        arena.add_page(1048577);
      },
      "cannot allocate 1048577 bytes in the memory arena: larger than a page \\(1048576 bytes\\)");
  EXPECT_DEATH(
      {
        MemoryArena arena(ArenaLimits{64, 3});
        for (int i = 0; i < 4; ++i) arena.allocate_space(64);  // pages 0, 1, 2, then a 4th
      },
      "assertion failed: page_id < 3");
  MemoryArena ok(ArenaLimits{64, 3});
  for (int i = 0; i < 3; ++i) ok.allocate_space(64);
  EXPECT_EQ(ok.num_pages(), 3u);  // the cap itself is reachable
}

TEST(AddrTest, SplitsPageAndOffsetAndPrintsDebugText) {
  const Addr a{17};
  EXPECT_EQ(addr_debug(a), "Addr(17)");
  const Addr b = Addr::from_page(4095, 0xFFFFE);
  EXPECT_EQ(b.page_id(), 4095u);
  EXPECT_EQ(b.page_offset(), 0xFFFFEu);
  EXPECT_TRUE(Addr::null().is_null());
  EXPECT_FALSE(b.is_null());
}

}  // namespace
}  // namespace textrix
