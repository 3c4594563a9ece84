/*
 * Checks the table format from its smallest parts upward: varints, the exact bytes the writer lays
 * out, when it closes a block, and the lookups a dictionary offers on the result. Tables are built
 * in memory, then compared byte by byte, queried, or damaged at known offsets to see which error
 * comes back. The offsets used throughout are a 4-byte block length at 0, the flag byte at 4, the
 * first key header of a unit table at 5, and a 20-byte tail.
 */
#include <algorithm>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "textrix/sstable/sstable_dictionary.hpp"
#include "textrix/sstable/sstable_varint.hpp"
#include "textrix/sstable/sstable_writer.hpp"
#include "textrix/sstable/tests/sstable_test_util.hpp"

namespace textrix {
namespace {

using testing_util::build_range_table;
using testing_util::build_table;
using testing_util::open_table;
using testing_util::random_keys;

// The ordinal that lookups return when no key at or above the probe exists.
constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

// Reads `n` little-endian bytes. The caller keeps `n` at 8 or less and `at + n` inside the data,
// as neither is checked.
std::uint64_t le(const std::vector<std::uint8_t>& d, std::size_t at, unsigned n) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) v |= std::uint64_t{d[at + i]} << (8 * i);
  return v;
}

// Overwrites `n` existing bytes with the low bytes of `v`; the vector never grows, so the range
// has to lie inside it.
void put_le(std::vector<std::uint8_t>& d, std::size_t at, std::uint64_t v, unsigned n) {
  for (unsigned i = 0; i < n; ++i) d[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Seven bits go into each byte, lowest first, with the top bit set when more follow. For 300 the
// low seven bits are 0x2C, written as 0xAC, and the remaining 2 follows. The largest 64-bit value
// fills nine bytes with 63 bits and needs a tenth for the last one.
TEST(SSTableVarintTest, EncodesWithContinuationBits) {
  struct Case {
    std::uint64_t value;
    std::vector<std::uint8_t> bytes;
  } cases[] = {{0, {0x00}},
               {127, {0x7F}},
               {128, {0x80, 0x01}},
               {300, {0xAC, 0x02}},
               {kNone, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out;
    sstable_write_varint(c.value, out);
    EXPECT_EQ(out, c.bytes) << c.value;
    std::size_t pos = 0;
    EXPECT_EQ(sstable_read_varint(out, pos), c.value);
    // The position must move past exactly the bytes of one value, since values are read back to
    // back.
    EXPECT_EQ(pos, out.size());
    std::uint8_t buf[10];
    EXPECT_EQ(sstable_write_varint_to_slice(c.value, buf), c.bytes.size());
  }
  std::uint8_t small[1];
  // Two bytes are needed and one is there; the result is then 10, the longest possible encoding,
  // and not the 2 that 300 would take.
  EXPECT_EQ(sstable_write_varint_to_slice(300, small), 10u);
  // Both bytes announce a successor, and the input ends before one comes.
  const std::vector<std::uint8_t> truncated{0x80, 0x80};
  std::size_t pos = 0;
  EXPECT_EQ(sstable_read_varint(truncated, pos), std::nullopt);
  // Eleven bytes with the continuation bit go beyond the ten that a 64-bit value can use.
  const std::vector<std::uint8_t> overlong(11, 0x80);
  pos = 0;
  EXPECT_EQ(sstable_read_varint(overlong, pos), std::nullopt);
}

TEST(SSTableWriterTest, EmptyTableLayoutAndLookups) {
  const auto bytes = build_table({});
  const std::vector<std::uint8_t> expected{0, 0, 0, 0,              // end marker
                                           0, 0, 0, 0, 0, 0, 0, 0,  // FST length 0: no index
                                           4, 0, 0, 0, 0, 0, 0, 0,  // index_start
                                           0, 0, 0, 0, 0, 0, 0, 0,  // key_count
                                           3, 0, 0, 0};             // version
  EXPECT_EQ(bytes, expected);
  const auto dict = open_table(bytes);
  EXPECT_EQ(dict.num_terms(), 0u);
  // In an empty table the next ordinal is 0, which equals the key count, and not `kNone`.
  EXPECT_EQ(dict.ordinal_or_next("a").value(), (OrdinalLookup{false, 0}));
  EXPECT_EQ(dict.get("").value(), std::nullopt);
  std::string term;
  EXPECT_FALSE(dict.ord_to_term(0, term).value());
  auto stream = dict.stream_range().value();
  EXPECT_FALSE(stream.advance().value());
}

// The first block starts after the 4-byte length and the flag byte; the keys section follows
// the (empty) values section of a unit table.
TEST(SSTableWriterTest, KeyHeaderForms) {
  struct Case {
    std::vector<std::string> keys;
    std::vector<std::uint8_t> keys_section;
  } cases[] = {
      {{std::string(15, 'a')},
       [] {
         std::vector<std::uint8_t> v{0xF0};
         v.insert(v.end(), 15, 'a');
         return v;
       }()},
      {{std::string(16, 'a')},
       [] {
         std::vector<std::uint8_t> v{0x01, 0x00, 0x10};
         v.insert(v.end(), 16, 'a');
         return v;
       }()},
      {{"", "b"}, {0x00, 0x10, 'b'}},
      {{"abc", "abd"}, {0x30, 'a', 'b', 'c', 0x12, 'd'}},
      // shared 16 does not fit the one-byte form
      {{std::string(16, 'x') + "a", std::string(16, 'x') + "b"},
       [] {
         std::vector<std::uint8_t> v{0x01, 0x00, 0x11};
         v.insert(v.end(), 16, 'x');
         v.push_back('a');
         v.insert(v.end(), {0x01, 0x10, 0x01, 'b'});
         return v;
       }()},
  };
  for (const auto& c : cases) {
    const auto bytes = build_table(c.keys);
    const std::uint32_t block_len = static_cast<std::uint32_t>(le(bytes, 0, 4));
    // The stored length includes the flag byte, hence the 1 added here and taken off again when
    // the section is cut out below.
    ASSERT_EQ(block_len, c.keys_section.size() + 1);
    EXPECT_EQ(bytes[4], 0) << "stored as is";
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 5, bytes.begin() + 5 + block_len - 1),
              c.keys_section);
    const auto dict = open_table(bytes);
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
      EXPECT_EQ(dict.term_ord(c.keys[i]).value(), i);
    }
  }
}

// Fills the keys section to exactly `target` bytes with 1-byte headers, then adds one more key;
// returns whether that last key went into a second block.
bool second_block_after(std::size_t target) {
  SSTableWriter writer;
  std::string prev;
  std::size_t size = 0;
  // Stops once 16 bytes or fewer are missing, so that the filler key's suffix is at most 15 bytes
  // and still fits a one-byte header.
  for (int i = 0; size + 16 < target; ++i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%010d", i * 7);
    const std::string key(buf);
    const std::size_t shared = static_cast<std::size_t>(
        std::mismatch(prev.begin(), prev.end(), key.begin(), key.end()).first - prev.begin());
    // One header byte plus the part not shared with the previous key. The first key costs 1 + 10 =
    // 11; shared and new parts never exceed 10, so the short header applies.
    size += 1 + key.size() - shared;
    writer.insert(key);
    prev = key;
  }
  // The filler extends `prev`, so its entry takes one header byte and `target - size - 1` new
  // bytes, bringing the section to exactly `target`.
  const std::string last = prev + std::string(target - size - 1, 'z');
  writer.insert(last);
  writer.insert(last + "z");
  const auto bytes = writer.finish();
  const auto dict = open_table(bytes);
  // The last key must be found under the final ordinal whichever block it went into.
  EXPECT_EQ(dict.term_ord(last + "z").value(), dict.num_terms() - 1);
  return dict.index().kind() != SSTableIndex::Kind::kSingleBlock;
}

// The limit is 4000 bytes of keys section and is tested after a key has been added: a section of
// exactly 4000 still accepts the next key, one of 4001 is closed and the next key opens a new
// block.
TEST(SSTableWriterTest, BlockClosesOnlyAboveTheLimit) {
  EXPECT_FALSE(second_block_after(4000));
  EXPECT_TRUE(second_block_after(4001));
}

// Equal keys, smaller keys and a prefix of the previous key are all refused. The 4100-byte key
// fills its block past the limit by itself, so "a" starts a new block and is compared by the index
// builder instead. For byte ranges, a value starting at 6 after one ending at 5 leaves a gap and
// stops the process as well.
TEST(SSTableWriterDeathTest, RefusesKeysOutOfOrder) {
  EXPECT_DEATH(build_table({"b", "b"}), R"(Keys should be increasing. \("b" > "b"\))");
  EXPECT_DEATH(build_table({"b", "a"}), R"(Keys should be increasing. \("b" > "a"\))");
  EXPECT_DEATH(build_table({"ab", "a"}), R"(Keys should be increasing. \("ab" > "a"\))");
  // Across a block boundary the index builder catches it.
  EXPECT_DEATH(
      {
        SSTableWriter w;
        std::string k(4100, 'm');
        w.insert(k);
        w.insert("a");
      },
      R"(assertion failed: &left\[\.\.\] < right)");
  EXPECT_DEATH(
      {
        SSTableWriter w(SSTableValueKind::kByteRange);
        w.insert("a", {0, 5, 0});
        w.insert("b", {6, 9, 0});
      },
      "byte ranges must touch");
}

TEST(SSTableDictionaryTest, OrdinalOrNextAcrossBlocks) {
  std::vector<std::string> keys;
  // The numbers go up in steps of two, so odd ones are absent keys with a known successor:
  // "key-100001" must give ordinal 1.
  for (int i = 0; i < 3000; ++i) keys.push_back("key-" + std::to_string(100000 + 2 * i));
  const auto bytes = build_table(keys);
  const auto dict = open_table(bytes);
  ASSERT_EQ(dict.index().kind(), SSTableIndex::Kind::kFstBlockIndex);
  // The block boundary is taken from the index, so the cases around it follow the writer's block
  // size.
  const auto second = dict.index().block_location(1).value();
  std::string first_of_second, last_of_first;
  ASSERT_TRUE(dict.ord_to_term(second.first_ord, first_of_second).value());
  ASSERT_TRUE(dict.ord_to_term(second.first_ord - 1, last_of_first).value());
  struct Case {
    std::string key;
    OrdinalLookup want;
  } cases[] = {
      {"a", {false, 0}},
      {"key-100000", {true, 0}},
      {"key-100001", {false, 1}},
      {keys.back(), {true, keys.size() - 1}},
      {last_of_first + "\x01", {false, second.first_ord}},
      {first_of_second, {true, second.first_ord}},
      {"zzz", {false, kNone}},
  };
  for (const auto& c : cases) EXPECT_EQ(dict.ordinal_or_next(c.key).value(), c.want) << c.key;
}

TEST(SSTableDictionaryTest, BoundsToOrdinals) {
  const auto bytes = build_table({"b", "d", "f"});
  const auto dict = open_table(bytes);
  using K = KeyBound::Kind;
  // A bound on a present key keeps its kind. A bound on an absent key moves to the next key: "c"
  // as a lower bound becomes included 1, "e" as an upper bound becomes excluded 2, whether the key
  // itself was included or not, since no key equals it.
  struct Case {
    KeyBound lo, hi;
    OrdinalBound want_lo, want_hi;
  } cases[] = {
      {KeyBound::included("d"), KeyBound::included("d"), {K::kIncluded, 1}, {K::kIncluded, 1}},
      {KeyBound::excluded("d"), KeyBound::excluded("d"), {K::kExcluded, 1}, {K::kExcluded, 1}},
      {KeyBound::included("c"), KeyBound::included("e"), {K::kIncluded, 1}, {K::kExcluded, 2}},
      {KeyBound::excluded("c"), KeyBound::excluded("e"), {K::kIncluded, 1}, {K::kExcluded, 2}},
      {KeyBound::unbounded(), KeyBound::unbounded(), {K::kUnbounded, 0}, {K::kUnbounded, 0}},
  };
  for (const auto& c : cases) {
    const auto got = dict.bounds_to_ordinals(c.lo, c.hi).value();
    EXPECT_EQ(got.first, c.want_lo) << c.lo.key;
    EXPECT_EQ(got.second, c.want_hi) << c.hi.key;
  }
}

TEST(SSTableDictionaryTest, RandomRoundTripWithRanges) {
  const unsigned seed = 21;
  std::mt19937_64 rng(seed);
  const auto keys = random_keys(rng, 20000, 24);
  const auto bytes = build_range_table(keys);
  const auto dict = open_table(bytes, SSTableValueKind::kByteRange);
  ASSERT_EQ(dict.num_terms(), keys.size());
  // Replays the running offset of `build_range_table`; the start and the step have to match it.
  std::uint64_t at = 1000;
  std::string term;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    ASSERT_EQ(dict.term_ord(keys[i]).value(), i) << "seed " << seed;
    ASSERT_EQ(dict.get(keys[i]).value(), (SSTableValue{at, at + i % 10, 0})) << "seed " << seed;
    ASSERT_TRUE(dict.ord_to_term(i, term).value());
    ASSERT_EQ(term, keys[i]);
    at += i % 10;
  }
  for (int i = 0; i < 2000; ++i) {
    // The byte 0x01 does not occur in the random keys, so these probes are all absent and test the
    // search for the next key.
    const std::string probe = keys[rng() % keys.size()] + "\x01";
    const auto it = std::lower_bound(keys.begin(), keys.end(), probe);
    const auto got = dict.ordinal_or_next(probe).value();
    ASSERT_EQ(got.exact, it != keys.end() && *it == probe);
    const std::uint64_t want = it == keys.end() ? kNone : static_cast<std::uint64_t>(it - keys.begin());
    // Past the last block's key the index answers "none"; inside a block the next ordinal.
    if (got.ord != kNone) {
      ASSERT_EQ(got.ord, want) << probe << " seed " << seed;
    } else {
      ASSERT_EQ(it, keys.end());
    }
  }
}

TEST(SSTableDictionaryTest, OpenRefusals) {
  const auto good = build_table({"alpha", "beta"});
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    IoErrorKind kind;
    std::string message;
  };
  std::vector<Case> cases;
  // One byte less than the 20-byte tail.
  cases.push_back({"short", std::vector<std::uint8_t>(good.begin(), good.begin() + 19),
                   IoErrorKind::UnexpectedEof, "failed to fill whole buffer"});
  // The nearest versions on either side of the accepted 2 and 3.
  for (const std::uint32_t version : {1u, 4u}) {
    auto b = good;
    put_le(b, b.size() - 4, version, 4);
    cases.push_back(
        {"version", b, IoErrorKind::Other,
         "Unsupported sstable version, expected one of [2, 3], found " + std::to_string(version)});
  }
  auto past = good;
  // An index start equal to the table size points past the data.
  put_le(past, past.size() - 20, past.size(), 8);
  cases.push_back({"index_start", past, IoErrorKind::InvalidData, "SSTable corruption"});
  for (const auto& c : cases) {
    const auto dict = SSTableDictionary::open(FileSlice(OwnedBytes(c.bytes)));
    ASSERT_FALSE(dict.has_value()) << c.name;
    EXPECT_EQ(dict.error().kind(), c.kind) << c.name;
    EXPECT_EQ(dict.error().message(), c.message) << c.name;
  }
}

TEST(SSTableDictionaryTest, BlockReadFailures) {
  auto compressed = build_table({"alpha", "beta"});
  // Sets the flag byte of the first block. Opening still succeeds, because blocks are not read
  // until a lookup needs them, so the error comes from the lookup.
  compressed[4] = 1;
  auto dict = open_table(compressed);
  auto r = dict.ordinal_or_next("alpha");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), IoErrorKind::Unsupported);
  EXPECT_EQ(r.error().message(), "zstd-compression feature is not enabled");

  // A block length running past the blocks part.
  auto truncated = build_table({"alpha", "beta"});
  // The real block is 12 bytes long: the flag byte, 6 bytes for "alpha" and 5 for "beta".
  put_le(truncated, 0, 500, 4);
  dict = open_table(truncated);
  r = dict.ordinal_or_next("alpha");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), IoErrorKind::UnexpectedEof);
  EXPECT_EQ(r.error().message(), "failed to read block content");

  // An entry header whose suffix runs past the block.
  auto bad_suffix = build_table({"alpha", "beta"});
  // The header of "alpha" goes from 0x50 to 0xF0 and now claims a 15-byte suffix, while 10 bytes
  // are left in the block.
  bad_suffix[5] = 0xF0;
  dict = open_table(bad_suffix);
  r = dict.ordinal_or_next("beta");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "SSTable corruption");
}

// Damaged bytes anywhere in a multi-block table must give values or errors, never a read
// outside the data or a stopped process.
TEST(SSTableDictionaryTest, CorruptTablesNeverCrash) {
  const unsigned seed = 77;
  std::mt19937_64 rng(seed);
  const auto keys = random_keys(rng, 3000, 20);
  const auto good = build_range_table(keys);
  // There are no assertions in this loop: a result or an error is equally fine, and the test
  // passes if the process gets through all rounds. The fixed seed repeats the same damage on each
  // run.
  for (int round = 0; round < 400; ++round) {
    auto bad = good;
    for (int flips = 1 + static_cast<int>(rng() % 3); flips > 0; --flips) {
      bad[rng() % bad.size()] = static_cast<std::uint8_t>(rng());
    }
    auto dict = SSTableDictionary::open(FileSlice(OwnedBytes(bad)), SSTableValueKind::kByteRange);
    // Damage in the tail or the index may be refused on opening, which ends the round.
    if (!dict) continue;
    std::string term;
    for (int i = 0; i < 20; ++i) {
      const std::string& k = keys[rng() % keys.size()];
      (void)dict->ordinal_or_next(k);
      (void)dict->get(k);
      (void)dict->ord_to_term(rng() % (keys.size() + 10), term);
    }
    auto stream = dict->stream_range(KeyBound::included(keys[rng() % keys.size()]), {}, rng() % 500);
    // The stream itself may be an error, so it is tested before use. The step cap bounds the loop
    // even if damaged data kept the stream going beyond its limit, which is at most 499.
    for (int steps = 0; stream && steps < 5000; ++steps) {
      auto has = stream->advance();
      if (!has || !*has) break;
    }
  }
}

}  // namespace
}  // namespace textrix
