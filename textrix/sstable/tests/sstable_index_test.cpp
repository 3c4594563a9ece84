/*
 * Checks the block index of a table: how separator keys are shortened, how a line is fitted
 * through block positions, and how a loaded index maps ordinals and keys to blocks. The expected
 * locations come from a separate walk over the raw block frames, so the index is compared with the
 * bytes themselves and not with its own output. Several tests read or patch the tail of the table
 * by hand, where the last 20 bytes hold the index start (8), the key count (8) and the version
 * (4), all little-endian.
 */
#include "textrix/sstable/sstable_index.hpp"

#include <random>

#include <gtest/gtest.h>

#include "textrix/sstable/block_reader.hpp"
#include "textrix/sstable/delta_reader.hpp"
#include "textrix/sstable/sstable_index_builder.hpp"
#include "textrix/sstable/sstable_varint.hpp"
#include "textrix/sstable/tests/sstable_test_util.hpp"

namespace textrix {
namespace {

using testing_util::build_table;
using testing_util::open_table;

// The result must stay at or above `left` and below `right`, so that it still separates the two
// blocks. For "abcxyz" and "abd" the common prefix is "ab"; the byte after it, 'c', is kept, then
// 'x' is raised to 'y' and the rest is dropped, giving "abcy".
TEST(SSTableIndexBuilderTest, ShortensBlockKeys) {
  struct Case {
    std::string left, right, want;
  } cases[] = {
      {"abcxyz", "abd", "abcy"},
      {"ab", "abc", "ab"},                      // the common prefix itself
      {"ab\xff\xff", "b", "ac"},                // the first byte after p + 1 is raised
      {"a\xff\xff\xff", "b", "a\xff\xff\xff"},  // every byte after p + 1 is 0xFF
      {"abc", "abd", "abc"},                    // nothing after p + 1
      {"a\x01", "b", "a\x02"},
  };
  for (const auto& c : cases) {
    // The call rewrites its first argument in place, so it gets a copy and the case keeps its
    // input for the failure text.
    std::string left = c.left;
    sstable_shorten_block_key(left, c.right);
    EXPECT_EQ(left, c.want) << c.left << " vs " << c.right;
  }
}

// For the pairs (1, 10) and (2, 30) the slopes from the origin are 10 and 15, and the expected
// slope 13 is their middle, 12.5, rounded up. The line then predicts 13 and 26, leaving deviations
// of -3 and 4, for which 4 bits are expected. Without deviations, or without pairs, the width is
// still 1.
TEST(SSTableIndexBuilderTest, FitLine) {
  using Pairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  struct Case {
    Pairs pairs;
    std::uint32_t slope;
    std::uint8_t width;
  } cases[] = {
      {{}, 0, 1},
      {{{1, 4000}, {2, 8000}, {3, 12000}}, 4000, 1},  // equal blocks: no deviation
      {{{1, 10}, {2, 30}}, 13, 4},                    // slope through 10/1 and 30/2
      {{{1, 0}, {2, 0}}, 0, 1},
  };
  for (const auto& c : cases) {
    const auto [slope, width] = block_store_fit_line(c.pairs);
    EXPECT_EQ(slope, c.slope);
    EXPECT_EQ(width, c.width);
  }
}

// Walks the blocks part frame by frame: the locations and first ordinals the index must report.
std::vector<BlockLocation> walk_blocks(const std::vector<std::uint8_t>& table, std::uint64_t index_start) {
  // The walk expects a well-formed table: lengths are read without a bounds check, and a zero
  // length ends the loop.
  std::vector<BlockLocation> out;
  std::uint64_t pos = 0, ord = 0;
  while (true) {
    std::uint32_t len = 0;
    for (int i = 0; i < 4; ++i) len |= std::uint32_t{table[pos + i]} << (8 * i);
    if (len == 0) break;
    // The end covers the 4-byte length prefix as well as the block body, and `ord` is still the
    // ordinal of the first key here, since the keys are counted after this line.
    const BlockLocation loc{pos, pos + 4 + len, ord};
    std::vector<std::uint8_t> one(table.begin() + static_cast<std::ptrdiff_t>(loc.start),
                                  table.begin() + static_cast<std::ptrdiff_t>(loc.end));
    DeltaReader reader(OwnedBytes(one), SSTableValueKind::kUnit);
    while (reader.advance().value()) ++ord;
    out.push_back(loc);
    pos = loc.end;
  }
  // The walk stops at the zero end marker, and the index must begin directly after those 4 bytes.
  EXPECT_EQ(pos + 4, index_start);
  return out;
}

TEST(SSTableIndexTest, LocationsAtStoreBlockBoundaries) {
  const unsigned seed = 17;
  std::mt19937_64 rng(seed);
  // Keys of uneven length give blocks of uneven size and key count, so deviations are real.
  std::vector<std::string> keys;
  // The counter has seven digits throughout and rises with each key, so the keys stay strictly
  // increasing whatever the length of the random run of 'q'.
  for (int i = 0; keys.size() < 40000; ++i) {
    keys.push_back(std::to_string(1000000 + i) + std::string(rng() % 60, 'q'));
  }
  const auto bytes = build_table(keys);
  const std::uint64_t index_start = [&] {
    std::uint64_t v = 0;
    // Reads the index start from the first 8 of the last 20 bytes.
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{bytes[bytes.size() - 20 + i]} << (8 * i);
    return v;
  }();
  const auto truth = walk_blocks(bytes, index_start);
  ASSERT_GT(truth.size(), 258u) << "want three store blocks";
  const auto dict = open_table(bytes);
  const SSTableIndex& index = dict.index();
  ASSERT_EQ(index.kind(), SSTableIndex::Kind::kFstBlockIndex);
  for (std::size_t n = 0; n < truth.size(); ++n) {
    ASSERT_EQ(index.block_location(n), truth[n]) << "block " << n << " seed " << seed;
    // The first ordinal of a block must map to that block and the ordinal just before it to the
    // previous one, which pins both sides of each boundary.
    ASSERT_EQ(index.locate_ordinal(truth[n].first_ord), n);
    if (n > 0) {
      ASSERT_EQ(index.locate_ordinal(truth[n].first_ord - 1), n - 1);
    }
  }
  // A block number past the end gives no location, whereas an ordinal past the end is clamped to
  // the last block.
  EXPECT_EQ(index.block_location(truth.size()), std::nullopt);
  EXPECT_EQ(index.locate_ordinal(truth.back().first_ord + 1000000), truth.size() - 1);
  // Each block's last and first keys locate their block.
  std::string term;
  // Stops one short of the last block, because each round also reads the first ordinal of block n
  // + 1.
  for (std::size_t n = 0; n + 1 < truth.size(); ++n) {
    ASSERT_TRUE(dict.ord_to_term(truth[n + 1].first_ord - 1, term).value());
    EXPECT_EQ(index.locate_key(term).value(), n);
    ASSERT_TRUE(dict.ord_to_term(truth[n + 1].first_ord, term).value());
    EXPECT_EQ(index.locate_key(term).value(), n + 1);
  }
}

TEST(SSTableIndexTest, SingleBlockTable) {
  const auto bytes = build_table({"a", "b", "c"});
  const auto dict = open_table(bytes);
  const SSTableIndex& index = dict.index();
  ASSERT_EQ(index.kind(), SSTableIndex::Kind::kSingleBlock);
  // With a single block the index part is just the 8-byte FST length, so it starts 28 bytes before
  // the end of the table.
  const std::uint64_t index_start = bytes.size() - 20 - 8;
  // The reported block runs up to the index start and so takes in the 4-byte end marker, unlike
  // the locations from `walk_blocks`, which end before it.
  EXPECT_EQ(index.block_location(0), (BlockLocation{0, index_start, 0}));
  EXPECT_EQ(index.block_location(1), std::nullopt);
  // No key bounds are held for a single block, so a key above the whole table still maps to block
  // 0; finding that it is absent is left to the block scan.
  EXPECT_EQ(index.locate_key("zzz").value(), 0u);
}

TEST(SSTableIndexTest, CorruptIndexFailsToLoad) {
  std::vector<std::string> keys;
  for (int i = 0; i < 2000; ++i) keys.push_back("key-" + std::to_string(100000 + i));
  const auto good = build_table(keys);
  const std::size_t index_start = [&] {
    std::size_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::size_t{good[good.size() - 20 + i]} << (8 * i);
    return v;
  }();
  auto bad_fst = good;
  bad_fst[index_start] = 77;  // FST format version
  auto bad_meta = good;
  // The low byte of the FST length, which sits in the 8 bytes before the 20-byte tail.
  bad_meta[bad_meta.size() - 28] = 0xFF;  // FST length beyond the index
  for (const auto* bytes : {&bad_fst, &bad_meta}) {
    // Both kinds of damage must show up when the table is opened, not at the first lookup.
    const auto dict = SSTableDictionary::open(FileSlice(OwnedBytes(*bytes)));
    ASSERT_FALSE(dict.has_value());
    EXPECT_EQ(dict.error().kind(), IoErrorKind::InvalidData);
    EXPECT_EQ(dict.error().message(), "SSTable corruption");
  }
}

// Version 2 tables keep their index as a nested table of block metadata; build one by hand.
TEST(SSTableIndexTest, ReadsVersionTwoIndex) {
  std::vector<std::string> keys;
  for (int i = 0; i < 8000; ++i) keys.push_back("v2-" + std::to_string(100000 + i));
  const auto v3 = build_table(keys);
  const auto dict3 = open_table(v3);
  std::vector<std::uint8_t> table;
  std::uint64_t index_start = 0;
  {
    std::size_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::size_t{v3[v3.size() - 20 + i]} << (8 * i);
    index_start = v;
    // The copy takes the blocks and their end marker unchanged, so the locations walked in the
    // version 3 bytes hold for the new table too.
    table.assign(v3.begin(), v3.begin() + static_cast<std::ptrdiff_t>(index_start));
  }
  const auto blocks = walk_blocks(v3, index_start);
  ASSERT_GT(blocks.size(), 3u);
  // One nested block: values (count, first start, then length and ordinal delta per block),
  // then the keys (each block's last key, whole).
  std::vector<std::uint8_t> values, keys_section;
  sstable_write_varint(blocks.size(), values);
  sstable_write_varint(blocks[0].start, values);
  std::uint64_t prev_ord = 0;
  std::string term;
  for (std::size_t n = 0; n < blocks.size(); ++n) {
    sstable_write_varint(blocks[n].end - blocks[n].start, values);
    // Ordinals are stored as differences from the previous block, so the first block writes 0.
    sstable_write_varint(blocks[n].first_ord - prev_ord, values);
    prev_ord = blocks[n].first_ord;
    // A block's last key is the one before the next block's first; the final block has no
    // successor and ends at the last key of the table.
    const std::uint64_t last_ord = n + 1 < blocks.size() ? blocks[n + 1].first_ord - 1 : keys.size() - 1;
    ASSERT_TRUE(dict3.ord_to_term(last_ord, term).value());
    // The long header form: the marker 0x01, then a shared length of 0 and the full key length as
    // varints.
    keys_section.push_back(0x01);
    sstable_write_varint(0, keys_section);
    sstable_write_varint(term.size(), keys_section);
    keys_section.insert(keys_section.end(), term.begin(), term.end());
  }
  // The length counts the flag byte as well as both sections, but not its own 4 bytes.
  const std::uint32_t len = static_cast<std::uint32_t>(values.size() + keys_section.size() + 1);
  for (int i = 0; i < 4; ++i) table.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
  table.push_back(0);
  table.insert(table.end(), values.begin(), values.end());
  table.insert(table.end(), keys_section.begin(), keys_section.end());
  // A zero length closes the nested table, as it does the outer blocks part; the 20-byte tail
  // follows with version 2.
  for (int i = 0; i < 4; ++i) table.push_back(0);
  for (int i = 0; i < 8; ++i) table.push_back(static_cast<std::uint8_t>(index_start >> (8 * i)));
  for (int i = 0; i < 8; ++i) table.push_back(static_cast<std::uint8_t>(keys.size() >> (8 * i)));
  for (std::uint32_t v : {2u, 0u, 0u, 0u}) table.push_back(static_cast<std::uint8_t>(v));

  const auto dict = open_table(table);
  ASSERT_EQ(dict.index().kind(), SSTableIndex::Kind::kBlockList);
  for (std::size_t n = 0; n < blocks.size(); ++n) EXPECT_EQ(dict.index().block_location(n), blocks[n]);
  for (std::size_t i = 0; i < keys.size(); i += 7) {
    ASSERT_EQ(dict.term_ord(keys[i]).value(), i);
    ASSERT_TRUE(dict.ord_to_term(i, term).value());
    ASSERT_EQ(term, keys[i]);
  }
  // A key above the last block's key has no next ordinal, which is reported as the value with all
  // bits set.
  EXPECT_EQ(dict.ordinal_or_next("zzz").value(), (OrdinalLookup{false, ~std::uint64_t{0}}));
}

}  // namespace
}  // namespace textrix
