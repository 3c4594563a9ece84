/*
 * Checks ordered reading of tables: streams over key ranges, and the merger that joins several
 * streams into one run of distinct keys. Range results are compared with a plain filter over the
 * sorted key list, and merged results with a set union of the inputs. A stream starts before its
 * first key, so `advance` has to succeed before the key, ordinal or value is read.
 */
#include "textrix/sstable/sstable_stream.hpp"

#include <random>

#include <gtest/gtest.h>

#include "textrix/sstable/sstable_term_merger.hpp"
#include "textrix/sstable/tests/sstable_test_util.hpp"

namespace textrix {
namespace {

using testing_util::build_range_table;
using testing_util::build_table;
using testing_util::open_table;
using testing_util::random_keys;

struct Item {
  std::string key;
  std::uint64_t ord;
  friend bool operator==(const Item&, const Item&) = default;
};

// Takes the stream by value and reads it to the end; each key is copied into an owned string
// before the next `advance`.
std::vector<Item> drain(SSTableStream stream) {
  std::vector<Item> items;
  while (stream.advance().value()) items.push_back({std::string(stream.key()), stream.ordinal()});
  return items;
}

// Filters the full list instead of seeking, so ordinals are positions in the whole table and not
// in the range. Each test drops what its bound excludes; an unbounded side matches none of them
// and drops nothing.
std::vector<Item> oracle(const std::vector<std::string>& keys, const KeyBound& lo, const KeyBound& hi) {
  std::vector<Item> out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string& k = keys[i];
    if (lo.kind == KeyBound::Kind::kIncluded && k < lo.key) continue;
    if (lo.kind == KeyBound::Kind::kExcluded && k <= lo.key) continue;
    if (hi.kind == KeyBound::Kind::kIncluded && k > hi.key) continue;
    if (hi.kind == KeyBound::Kind::kExcluded && k >= hi.key) continue;
    out.push_back({k, i});
  }
  return out;
}

// Bounds on keys that start blocks, keys inside blocks, absent keys and prefixes, in a table of
// many blocks; every stream must equal the filtered key list with true ordinals.
TEST(SSTableStreamTest, BoundsMatchOracle) {
  const unsigned seed = 31;
  std::mt19937_64 rng(seed);
  const auto keys = random_keys(rng, 6000, 30);
  const auto bytes = build_table(keys);
  const auto dict = open_table(bytes);
  ASSERT_EQ(dict.index().kind(), SSTableIndex::Kind::kFstBlockIndex);
  std::vector<std::string> probes;
  // Ends at the first block number without a location, so it visits the blocks without knowing
  // their count.
  for (std::uint64_t n = 0; const auto loc = dict.index().block_location(n); ++n) {
    probes.push_back(keys[loc->first_ord]);  // first key of a block
    // The last key of the previous block; block 0 has none.
    if (loc->first_ord > 0) probes.push_back(keys[loc->first_ord - 1]);
  }
  for (int i = 0; i < 30; ++i) {
    const std::string& k = keys[rng() % keys.size()];
    probes.push_back(k);
    probes.push_back(k.substr(0, k.size() / 2));
    // The byte 0x01 is not in the alphabet of `random_keys`, so this probe is absent and sorts
    // directly after `k`, ahead of any longer key in the table that starts with `k` and continues
    // with a byte above 0x01.
    probes.push_back(k + "\x01");
  }
  // The empty key lies below the whole table, whose keys have at least one byte; the run of 0xFF
  // added next lies at the upper end.
  probes.push_back("");
  probes.push_back(
      "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"
      "\xff\xff\xff\xff\xff\xff\xff");
  EXPECT_EQ(drain(dict.stream_range().value()), oracle(keys, {}, {}));
  for (std::size_t i = 0; i < probes.size(); ++i) {
    const std::string& a = probes[i];
    // The upper probe is drawn at random and may be smaller than the lower one; such a reversed
    // range must come out empty. Nine combinations of bound kinds are tried for each pair.
    const std::string& b = probes[rng() % probes.size()];
    for (const KeyBound& lo : {KeyBound::included(a), KeyBound::excluded(a), KeyBound::unbounded()}) {
      for (const KeyBound& hi : {KeyBound::included(b), KeyBound::excluded(b), KeyBound::unbounded()}) {
        ASSERT_EQ(drain(dict.stream_range(lo, hi).value()), oracle(keys, lo, hi))
            << "lo " << a << " hi " << b << " seed " << seed;
      }
    }
  }
}

// Here "ab" is a key, a prefix of "abc" and an extension of "a", so leaving it out must drop
// neither neighbour. An equal pair with one open end, a start past the last key and a reversed
// range all yield nothing.
TEST(SSTableStreamTest, EdgeBounds) {
  const std::vector<std::string> keys{"a", "ab", "abc", "b"};
  const auto bytes = build_table(keys);
  const auto dict = open_table(bytes);
  struct Case {
    KeyBound lo, hi;
    std::vector<Item> want;
  } cases[] = {
      {KeyBound::unbounded(), KeyBound::included("ab"), {{"a", 0}, {"ab", 1}}},
      {KeyBound::included("ab"), KeyBound::included("ab"), {{"ab", 1}}},
      {KeyBound::included("ab"), KeyBound::excluded("ab"), {}},
      {KeyBound::excluded("ab"), KeyBound::unbounded(), {{"abc", 2}, {"b", 3}}},
      {KeyBound::included("c"), KeyBound::unbounded(), {}},
      {KeyBound::included("b"), KeyBound::excluded("a"), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(drain(dict.stream_range(c.lo, c.hi).value()), c.want);
}

TEST(SSTableStreamTest, LimitCapsKeysAndValuesFollowKeys) {
  std::vector<std::string> keys;
  for (int i = 0; i < 5000; ++i) keys.push_back("k" + std::to_string(100000 + i));
  const auto bytes = build_range_table(keys);
  const auto dict = open_table(bytes, SSTableValueKind::kByteRange);
  // The key "k102000" has ordinal 2000, so the stream starts in the middle of the table and must
  // stop after 25 keys although more follow.
  auto stream = dict.stream_range(KeyBound::included("k102000"), {}, 25).value();
  std::uint64_t n = 0;
  std::uint64_t at = 1000;
  // Replays the lengths of the skipped values: 2000 keys make 200 rounds of 0 to 9, or 9000, so
  // the value at ordinal 2000 starts at 1000 + 9000 = 10000.
  for (std::size_t i = 0; i < 2000; ++i) at += i % 10;
  while (stream.advance().value()) {
    const std::size_t i = 2000 + n;
    ASSERT_EQ(stream.key(), keys[i]);
    ASSERT_EQ(stream.ordinal(), i);
    ASSERT_EQ(stream.value(), (SSTableValue{at, at + i % 10, 0}));
    at += i % 10;
    ++n;
  }
  EXPECT_EQ(n, 25u);
}

TEST(SSTableTermMergerTest, VisitsUnionInOrder) {
  const auto t0 = build_table({"a", "c"});
  const auto t1 = build_table({"b", "c"});
  const auto t2 = build_table({"c", "d"});
  // An empty source must neither end the merge early nor show up under a key.
  const auto t3 = build_table({});
  std::vector<std::pair<SSTableStream, std::uint32_t>> sources;
  // Given out of segment order on purpose: the pairs of a key still come by segment ordinal.
  for (const auto& [bytes, seg] :
       {std::pair{&t2, 2u}, std::pair{&t3, 3u}, std::pair{&t0, 0u}, std::pair{&t1, 1u}}) {
    // The dictionary is a temporary that is gone after this statement, so the stream has to remain
    // usable without it; the table bytes outlive the merger.
    sources.emplace_back(open_table(*bytes).stream_range().value(), seg);
  }
  SSTableTermMerger merger(std::move(sources));
  std::vector<std::pair<std::string, std::vector<std::pair<std::uint32_t, std::uint64_t>>>> seen;
  while (merger.advance().value()) {
    std::vector<std::pair<std::uint32_t, std::uint64_t>> at;
    // `current` gives indexes into the sources that stand on the merged key. For "c" there are
    // three of them, with ordinals 1, 1 and 0, since each segment numbers its own keys.
    for (const std::size_t i : merger.current()) {
      EXPECT_EQ(merger.stream(i).key(), merger.key());
      at.emplace_back(merger.segment_ord(i), merger.stream(i).ordinal());
    }
    seen.emplace_back(std::string(merger.key()), at);
  }
  using At = std::vector<std::pair<std::uint32_t, std::uint64_t>>;
  const decltype(seen) want{
      {"a", At{{0, 0}}}, {"b", At{{1, 0}}}, {"c", At{{0, 1}, {1, 1}, {2, 0}}}, {"d", At{{2, 1}}}};
  EXPECT_EQ(seen, want);
  // Asking again after the end must keep answering false.
  EXPECT_FALSE(merger.advance().value());
}

TEST(SSTableTermMergerTest, MergesLargeRandomTables) {
  const unsigned seed = 8;
  std::mt19937_64 rng(seed);
  std::vector<std::vector<std::string>> tables;
  std::set<std::string> all;
  std::vector<std::vector<std::uint8_t>> bytes;
  std::vector<std::pair<SSTableStream, std::uint32_t>> sources;
  for (std::uint32_t s = 0; s < 4; ++s) {
    tables.push_back(random_keys(rng, 3000, 10));
    // The set drops duplicates across tables and orders keys by unsigned bytes, which is the order
    // the merger has to produce.
    all.insert(tables.back().begin(), tables.back().end());
    bytes.push_back(build_table(tables.back()));
  }
  for (std::uint32_t s = 0; s < 4; ++s) sources.emplace_back(open_table(bytes[s]).stream_range().value(), s);
  SSTableTermMerger merger(std::move(sources));
  auto it = all.begin();
  while (merger.advance().value()) {
    // Guards the dereference below in case the merger yields more keys than the union holds.
    ASSERT_NE(it, all.end());
    ASSERT_EQ(merger.key(), *it) << "seed " << seed;
    std::size_t holders = 0;
    // Counts the tables that hold the key; the binary search relies on `random_keys` returning
    // sorted lists.
    for (const auto& t : tables) holders += std::binary_search(t.begin(), t.end(), *it);
    ASSERT_EQ(merger.current().size(), holders);
    ++it;
  }
  // Catches a merge that stops early, which the checks inside the loop can't see.
  EXPECT_EQ(it, all.end());
}

}  // namespace
}  // namespace textrix
