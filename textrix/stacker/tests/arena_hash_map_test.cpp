/*
 * Checks table growth, record layout, the key length limit and value updates of the arena-backed
 * map. Several tests go through `count_up`, which adds one to a key's counter and so takes the
 * insert path for a new key and the update path for a known one. The two larger tests replay their
 * operations on a `std::map` model and compare the contents at the end.
 */
#include "textrix/stacker/arena_hash_map.hpp"

#include <map>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "textrix/stacker/exp_unrolled_linked_list.hpp"

namespace textrix {
namespace {

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// `now` is captured by reference because `mutate_or_create` reports only whether the key was
// accepted. For a refused key the updater does not run and the result stays 0.
std::uint32_t count_up(ArenaHashMap& map, const std::string& key) {
  std::uint32_t now = 0;
  map.mutate_or_create<std::uint32_t>(bytes_of(key), [&](std::optional<std::uint32_t> v) {
    now = v.value_or(0) + 1;
    return now;
  });
  return now;
}

TEST(ArenaHashMapTest, TableLengthFromCapacity) {
  struct Case {
    std::size_t capacity;
    std::size_t table_len;
  };
  for (const Case c : {Case{1, 1}, Case{4, 4}, Case{5, 4}, Case{8, 8}, Case{1000, 512}}) {
    ArenaHashMap map(c.capacity);
    EXPECT_EQ(map.table_len(), c.table_len) << c.capacity;
    EXPECT_EQ(map.mem_usage(), c.table_len * 8);
  }
  EXPECT_DEATH({ ArenaHashMap map(0); }, "assertion failed: n > 0");
}

TEST(ArenaHashMapTest, GrowsBeforeTheLookupOnceHalfFull) {
  // Default 4 slots: the call made while 2 keys are stored doubles to 8, even for a known key.
  ArenaHashMap map;
  count_up(map, "a");
  count_up(map, "b");
  EXPECT_EQ(map.table_len(), 4u);
  EXPECT_EQ(count_up(map, "a"), 2u);
  EXPECT_EQ(map.table_len(), 8u);
  count_up(map, "c");
  count_up(map, "d");
  EXPECT_EQ(map.table_len(), 8u);
  // The table doubles when its length is at most twice the key count: 8 <= 2 * 4 holds here, while
  // inserting "d" saw 8 > 2 * 3.
  count_up(map, "d");  // 4 keys in 8 slots
  EXPECT_EQ(map.table_len(), 16u);

  // A one-slot table grows to 8 on the call made while it holds one key.
  ArenaHashMap tiny(1);
  count_up(tiny, "x");
  EXPECT_EQ(tiny.table_len(), 1u);
  EXPECT_EQ(count_up(tiny, "x"), 2u);
  EXPECT_EQ(tiny.table_len(), 8u);
}

TEST(ArenaHashMapTest, KeyRecordLayoutAndEmptyKey) {
  ArenaHashMap map;
  count_up(map, "");
  count_up(map, "");
  // This span has a null data pointer, while `bytes_of` on an empty string passes a non-null one;
  // both must reach the same key.
  const auto addr = map.find({});
  ASSERT_TRUE(addr.has_value());
  EXPECT_EQ(map.read_value<std::uint32_t>(*addr), 2u);
  EXPECT_EQ(addr->value, 2u);  // record = two length bytes (0, 0), then the value

  count_up(map, "key");
  const auto key_value = map.find(bytes_of("key"));
  ASSERT_TRUE(key_value.has_value());
  // The value follows 2 length bytes and 3 key bytes, so stepping back 5 reaches the start of the
  // record.
  const std::uint8_t* record = map.arena().data(Addr{key_value->value - 5});
  EXPECT_EQ(record[0], 3);
  EXPECT_EQ(record[1], 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(record + 2), 3), "key");
}

TEST(ArenaHashMapTest, LongKeysAreRefusedNotMergedIntoAPrefix) {
  ArenaHashMap map;
  const std::string at_limit(65535, 'k');
  std::string longer_a = at_limit + "a";
  std::string longer_b = at_limit + "b";
  EXPECT_EQ(count_up(map, at_limit), 1u);
  // Cutting both to 65,535 bytes would make them one key (and one term matching both values).
  EXPECT_FALSE(map.mutate_or_create<std::uint32_t>(bytes_of(longer_a), [](auto) { return 1u; }));
  EXPECT_FALSE(map.mutate_or_create<std::uint32_t>(bytes_of(longer_b), [](auto) { return 1u; }));
  EXPECT_EQ(map.len(), 1u);
  EXPECT_FALSE(map.find(bytes_of(longer_a)).has_value());
  EXPECT_EQ(map.read_value<std::uint32_t>(*map.find(bytes_of(at_limit))), 1u);
}

TEST(ArenaHashMapTest, MatchesAnOrderedMapModelOverManyPages) {
  // A fixed seed, with `%` instead of a library distribution, gives the same keys on every run.
  const std::uint32_t seed = 977;
  SCOPED_TRACE(::testing::Message() << "seed=" << seed);
  std::mt19937 rng(seed);
  ArenaHashMap map;
  std::map<std::string, std::uint32_t> model;
  for (int i = 0; i < 300000; ++i) {
    // Keys of 0..40 bytes over a small alphabet: many repeats, many shared prefixes.
    std::string key(rng() % 41, 'a');
    for (char& ch : key) ch = static_cast<char>('a' + rng() % 3);
    const std::uint32_t now = count_up(map, key);
    ASSERT_EQ(now, ++model[key]);
  }
  EXPECT_EQ(map.len(), model.size());
  // Growth is decided before the insert: a table of 8 takes its fourth key because 8 > 6 and ends
  // exactly half full, so equality is allowed.
  EXPECT_LE(2 * map.len(), map.table_len());
  EXPECT_GT(map.arena().num_pages(), 1u);
  std::map<std::string, std::uint32_t> seen;
  map.for_each([&](std::span<const std::uint8_t> key, Addr value) {
    seen[std::string(key.begin(), key.end())] = map.read_value<std::uint32_t>(value);
  });
  EXPECT_EQ(seen, model);
}

TEST(SharedArenaHashMapTest, UpdaterMayAllocateFromTheSameArena) {
  // A value record holding a list head whose blocks live in the arena that also holds the keys.
  struct Value {
    ExpUnrolledLinkedList list;
    std::uint32_t count;
  };
  // Pages of 8 KiB make the 37 lists spread over several pages. Each list ends with 266 to 268
  // bytes, more than the 248 its first five blocks hold (8 + 16 + 32 + 64 + 128), so reading back
  // follows five links.
  MemoryArena arena(ArenaLimits{8192, 4096});
  SharedArenaHashMap map;
  std::map<std::string, std::vector<std::uint8_t>> model;
  for (std::uint32_t i = 0; i < 5000; ++i) {
    const std::string key = "t" + std::to_string(i % 37);
    map.mutate_or_create<Value>(arena, bytes_of(key), [&](std::optional<Value> v) {
      // The updater works on a copy that contains the list's head, tail and free count. It has to
      // return the changed copy, or the stored record would still describe the old list. For a new
      // key, `Value{}` gives an empty list and a zero count.
      Value value = v.value_or(Value{});
      value.list.write_vint_u32(arena, i);
      ++value.count;
      return value;
    });
    std::vector<std::uint8_t>& m = model[key];
    // The expected bytes are encoded here without the list's own code: 300 becomes 0x2C, 0x82.
    std::uint32_t x = i;
    while (x >= 0x80) {
      m.push_back(static_cast<std::uint8_t>(x & 0x7F));
      x >>= 7;
    }
    m.push_back(static_cast<std::uint8_t>(x | 0x80));
  }
  for (const auto& [key, expected] : model) {
    const auto addr = map.find(arena, bytes_of(key));
    ASSERT_TRUE(addr.has_value()) << key;
    const Value value = SharedArenaHashMap::read_value<Value>(arena, *addr);
    std::vector<std::uint8_t> out;
    value.list.read_to_end(arena, out);
    EXPECT_EQ(out, expected) << key;
  }
}

}  // namespace
}  // namespace textrix
