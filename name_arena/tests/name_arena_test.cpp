/*
 * Exercises the arena through its public calls: names go in through intern, come back through
 * interned_name_bytes, and storage growth is watched through stats, current_block_capacity and
 * block_spans. Handles are expected to be equal exactly when the names have the same bytes, so
 * several tests intern a name again and compare handles. Many expected numbers rest on the record
 * layout: a name shorter than 255 bytes has a one-byte header, a longer one a five-byte header.
 */
#include "name_arena/name_arena.hpp"

#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vandrelle::name_arena {
namespace {

// Names that all land in one shard, so block growth of that shard can be observed.
std::vector<std::string> names_in_shard(int shard, std::size_t count, std::size_t len) {
  std::vector<std::string> out;
  // Distinct counters give distinct names as long as len is at least the number of digits; a
  // shorter len would cut digits off and could repeat a name.
  for (std::uint64_t i = 0; out.size() < count; ++i) {
    std::string s = std::to_string(i);
    s.resize(len, 'x');
    if (NameArena::shard_of(s) == shard) out.push_back(std::move(s));
  }
  return out;
}

TEST(NameArenaTest, RecordHeadersAndReadBack) {
  struct Case {
    std::size_t len;
    std::uint8_t first_byte;
    std::size_t header;
  };
  // The lengths sit on both sides of the switch at 255, where the first byte stops being the
  // length and becomes a marker followed by four length bytes, lowest first. 70000 is 0x11170, so
  // its header is 255, 0x70, 0x11, 0x01, 0x00.
  const Case cases[] = {{0, 0, 1}, {1, 1, 1}, {254, 254, 1}, {255, 255, 5}, {256, 255, 5}, {70000, 255, 5}};
  NameArena arena;
  for (const Case& c : cases) {
    std::string name(c.len, 'a');
    if (c.len > 0) name.back() = 'z';
    const InternedName a = arena.intern(name);
    const InternedName b = arena.intern(name);
    EXPECT_EQ(a, b) << c.len;
    EXPECT_EQ(a.record()[0], c.first_byte) << c.len;
    const std::string_view back = interned_name_bytes(a);
    EXPECT_EQ(back, name) << c.len;
    EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(back.data()) - a.record(),
              static_cast<std::ptrdiff_t>(c.header));
    if (c.header == 5) {
      EXPECT_EQ(a.record()[1] | a.record()[2] << 8 | a.record()[3] << 16 | a.record()[4] << 24,
                static_cast<int>(c.len));
    }
  }
  fmt::memory_buffer buf;
  name_bytes_fmt(buf, arena.intern("hello"));
  EXPECT_EQ(fmt::to_string(buf), "hello");
  EXPECT_EQ(interned_name_bytes(InternedName()), "");
}

TEST(NameArenaTest, ComparesBytesNotCaseOrUnicodeForm) {
  NameArena arena;
  const InternedName composed = arena.intern("caf\xC3\xA9");
  const InternedName decomposed = arena.intern("cafe\xCC\x81");
  EXPECT_NE(composed, decomposed);
  EXPECT_NE(arena.intern("Readme"), arena.intern("readme"));
  EXPECT_EQ(arena.stats().names, 4u);
}

TEST(NameArenaTest, ConcurrentInterningYieldsOneRecordPerName) {
  const unsigned seed = 20261217;
  std::mt19937 rng(seed);
  std::vector<std::string> names;
  for (int i = 0; i < 20000; ++i)
    names.push_back("n" + std::to_string(rng() % 5000) + std::string(rng() % 40, 'q'));
  NameArena arena;
  constexpr int kThreads = 8;
  std::vector<std::vector<InternedName>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // The threads walk the same list in the same order, so they race to add the same names. Each
      // writes only its own vector in got, which was sized before the threads started, so the test
      // needs no lock.
      for (const auto& n : names) got[t].push_back(arena.intern(n));
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 1; t < kThreads; ++t) ASSERT_EQ(got[t], got[0]) << "seed " << seed;
  for (std::size_t i = 0; i < names.size(); ++i)
    ASSERT_EQ(interned_name_bytes(got[0][i]), names[i]) << "seed " << seed;
  // The draws can repeat, so the list is reduced to distinct names for the count. This has to
  // follow the loop above, which pairs names with handles by index.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  EXPECT_EQ(arena.stats().names, names.size()) << "seed " << seed;
}

TEST(NameArenaTest, ShardBlocksDoubleUpTo256KiBAndKeepEarlierNames) {
  NameArena arena;
  const int shard = 3;
  EXPECT_EQ(arena.current_block_capacity(shard), 0u);
  // 1000-byte names: 1002 bytes a record, so a 4 KiB block holds four.
  const auto names = names_in_shard(shard, 600, 1000);
  std::vector<InternedName> refs;
  std::vector<std::uint32_t> caps;
  for (const auto& n : names) {
    refs.push_back(arena.intern(n));
    // Records a capacity only when it changes. The six smaller blocks take 4 + 8 + 16 + 32 + 65 +
    // 130 = 255 names and a 262144-byte block about 260, so 600 names need a second block of that
    // size; no further entry in the list shows that doubling stops there.
    if (caps.empty() || caps.back() != arena.current_block_capacity(shard))
      caps.push_back(arena.current_block_capacity(shard));
  }
  const std::vector<std::uint32_t> want = {4096, 8192, 16384, 32768, 65536, 131072, 262144};
  EXPECT_EQ(caps, want);
  for (std::size_t i = 0; i < names.size(); ++i) ASSERT_EQ(interned_name_bytes(refs[i]), names[i]);
  for (std::size_t i = 0; i < names.size(); ++i) ASSERT_EQ(arena.intern(names[i]), refs[i]);
}

TEST(NameArenaTest, GiantRecordsGetOwnBlockOnlyAboveTheBlockLimit) {
  NameArena arena;
  // A record of exactly 262144 bytes (5-byte header) still goes through a shard block.
  const auto fits = names_in_shard(5, 1, 262144 - 5)[0];
  arena.intern(fits);
  EXPECT_EQ(arena.current_block_capacity(5), 262144u);
  const auto small = names_in_shard(5, 2, 10);
  // One byte more: a block of its own; the shard's current block is untouched.
  const auto giant = names_in_shard(5, 1, 262144 - 4)[0];
  const std::uint64_t before = arena.stats().block_bytes;
  const InternedName g = arena.intern(giant);
  EXPECT_EQ(arena.stats().block_bytes - before, 262145u);
  EXPECT_EQ(interned_name_bytes(g), giant);
  // The first name filled its block to the last byte, so even this small one needs a new block.
  const InternedName s1 = arena.intern(small[0]);
  EXPECT_EQ(arena.current_block_capacity(5), 262144u);  // a new full-size block, not a giant one
  EXPECT_EQ(arena.intern(giant), g);
  EXPECT_EQ(arena.intern(small[0]), s1);
}

TEST(NameArenaTest, KeepsWorkingAfterBlockTableIsFull) {
  NameArena arena(/*max_registered_blocks=*/3);
  std::vector<std::string> names;
  std::vector<InternedName> refs;
  for (int i = 0; i < 5000; ++i) {
    names.push_back("file-" + std::to_string(i) + std::string(200, 'k'));
    refs.push_back(arena.intern(names.back()));
  }
  const NameArenaStats s = arena.stats();
  // The table has room for three blocks; the loop below checks that names in the blocks beyond it
  // are still found and not stored twice.
  EXPECT_EQ(s.registered_blocks, 3u);
  EXPECT_GT(s.unregistered_blocks, 0u);
  for (std::size_t i = 0; i < names.size(); ++i) {
    ASSERT_EQ(arena.intern(names[i]), refs[i]);
    ASSERT_EQ(interned_name_bytes(refs[i]), names[i]);
  }
  EXPECT_EQ(arena.stats().names, names.size());
}

// Decoding the snapshot's blocks back to back meets every distinct name exactly once, across block
// growth, giant records and a second snapshot that sees blocks grow.
TEST(NameArenaTest, BlockSpansVisitEveryNameOnce) {
  NameArena arena(/*max_registered_blocks=*/4);
  std::multiset<std::string> want;
  auto visit = [&arena] {
    std::multiset<std::string> seen;
    for (const ArenaBlockSpan& b : arena.block_spans()) {
      for (std::uint32_t at = 0; at < b.used_bytes;) {
        const std::string_view name = interned_name_bytes(InternedName(b.start + at));
        seen.emplace(name);
        // Records lie back to back, so the step is header plus name: 1 for the empty name, 255 for
        // 254 bytes, 260 for 255 bytes. A wrong step would take a byte inside a name for the next
        // header.
        at += static_cast<std::uint32_t>(name.size() + (name.size() >= 255 ? 5 : 1));
      }
    }
    return seen;
  };
  EXPECT_TRUE(visit().empty());
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 20000; ++i) {
      // 300 divides 15000, so i and i + 15000 give the same name and 20000 passes yield 15000
      // distinct ones. They reach 305 bytes, which covers both header sizes. The second round
      // repeats them and adds only its giant.
      std::string name = "n" + std::to_string(i % 15000) + std::string(i % 300, 'q');
      if (!want.contains(name)) want.insert(name);
      arena.intern(name);
    }
    const std::string giant(300000, static_cast<char>('a' + round));
    want.insert(giant);
    arena.intern(giant);
    arena.intern("");
    if (round == 0) want.insert("");
    EXPECT_EQ(visit(), want) << "round " << round;
  }
}

}  // namespace
}  // namespace vandrelle::name_arena
