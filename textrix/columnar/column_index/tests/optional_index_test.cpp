/*
 * Tests the optional index from three sides: exact bytes, the translations between documents and
 * ranks, and the opening of damaged buffers. The helpers serialise a list of documents and open
 * the result, so most tests exercise the writer and the reader together. The block borders at
 * multiples of 65,536 and the switch from sparse to dense at 5,120 values get the closest
 * attention, and a randomised test compares every answer with a bit vector.
 */
#include "textrix/columnar/column_index/optional_index.hpp"

#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace textrix::columnar {
namespace {

std::vector<std::uint8_t> serialized(const std::vector<std::uint32_t>& docs, std::uint32_t num_docs) {
  std::vector<std::uint8_t> out;
  serialize_optional_index(docs, num_docs, out);
  return out;
}

OptionalIndex open_docs(const std::vector<std::uint32_t>& docs, std::uint32_t num_docs) {
  auto index = OptionalIndex::open(OwnedBytes(serialized(docs, num_docs)));
  EXPECT_TRUE(index.has_value()) << (index ? "" : index.error().display());
  return std::move(*index);
}

std::vector<std::uint32_t> consecutive(std::uint32_t from, std::uint32_t count) {
  std::vector<std::uint32_t> out(count);
  for (std::uint32_t i = 0; i < count; ++i) out[i] = from + i;
  return out;
}

TEST(OptionalIndexTest, GoldenBytes) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> docs;
    std::uint32_t num_docs;
    std::vector<std::uint8_t> expect;
  };
  // In the last case 70000 becomes the VInt 70 22 84, low seven bits first. Documents 65535 and
  // 65536 sit on either side of a block border, so their offsets are FFFF and 0000, followed by
  // metadata 0 and 1 and the count 2.
  const Case cases[] = {
      {"rows 1 and 3 of 4", {1, 3}, 4, {0x84, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00}},
      {"no value", {}, 7, {0x87, 0x00, 0x00}},
      {"single value", {0}, 1, {0x81, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}},
      {"two blocks",
       {65535, 65536},
       70000,
       {0x70, 0x22, 0x84, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02,
        0x00}},
  };
  for (const auto& c : cases) EXPECT_EQ(serialized(c.docs, c.num_docs), c.expect) << c.name;
}

TEST(OptionalIndexTest, DenseThresholdAt5120Values) {
  struct Case {
    std::uint32_t count;
    std::size_t data_bytes;
    std::uint32_t meta_high;
  };
  // At 5,120 values both forms take 10,240 bytes, so the size cannot tell which was written. A
  // full block has 65,536 values, which fits the upper 16 bits of the metadata only because one
  // less is stored.
  for (const Case c : {Case{5119, 10238, 5118}, Case{5120, 10240, 5119}, Case{65536, 10240, 0xFFFF}}) {
    const auto bytes = serialized(consecutive(0, c.count), 65536);
    const std::size_t vint = 3;  // 65,536 takes three VInt bytes
    EXPECT_EQ(bytes.size(), vint + c.data_bytes + 4 + 2) << c.count;
    const std::size_t meta = vint + c.data_bytes;
    EXPECT_EQ(bytes[meta + 2] | bytes[meta + 3] << 8, static_cast<int>(c.meta_high)) << c.count;
    auto index = OptionalIndex::open(OwnedBytes(bytes));
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(index->num_non_null_rows(), c.count);
    // The documents run from 0 without gaps, so each one equals its own rank and both directions
    // must return their input.
    EXPECT_EQ(index->rank(c.count - 1), c.count - 1);
    auto cursor = index->cursor();
    EXPECT_EQ(cursor.select(c.count - 1), c.count - 1);
  }
}

TEST(OptionalIndexTest, EdgeCases) {
  const auto none = open_docs({}, 0);
  EXPECT_EQ(none.rank(5), 0u);
  EXPECT_EQ(none.num_non_null_rows(), 0u);
  EXPECT_FALSE(none.next_doc_with_value(0));
  EXPECT_FALSE(none.rank_if_exists(0));
  EXPECT_FALSE(none.docs().next());

  const auto two = open_docs({3, 65536}, 65537);
  EXPECT_EQ(two.rank(65536), 1u);
  // 65537 is the document count itself, for which the rank is the total number of values.
  EXPECT_EQ(two.rank(65537), 2u);
  auto cursor = two.cursor();
  EXPECT_EQ(cursor.select(1), 65536u);
  EXPECT_EQ(two.next_doc_with_value(4), 65536u);

  // Metadata naming blocks 0 and 3: blocks 1 and 2 are empty and share block 3's rank offset.
  const auto gap = open_docs({5, 3 * 65536 + 9}, 4 * 65536);
  EXPECT_EQ(gap.rank(65536 + 7), 1u);
  EXPECT_EQ(gap.rank_if_exists(3 * 65536 + 9), 1u);
  EXPECT_FALSE(gap.rank_if_exists(2 * 65536));
  auto gap_cursor = gap.cursor();
  EXPECT_EQ(gap_cursor.select(0), 5u);
  // The cursor has to pass the two empty blocks to get from rank 0 to rank 1.
  EXPECT_EQ(gap_cursor.select(1), 3u * 65536 + 9);

  // Dense block whose first word is full: word 1's rank is 64.
  auto dense_docs = consecutive(0, 64);
  // Adds the even documents 64, 66, 68 and so on up to 12062. With the first 64 that makes 6,064
  // values, enough for a dense block.
  for (std::uint32_t d = 64; d < 64 + 6000; ++d) dense_docs.push_back(d * 2 - 64);
  const auto dense = open_docs(dense_docs, 65536);
  auto dense_cursor = dense.cursor();
  EXPECT_EQ(dense_cursor.select(64), 64u);
  // Below 66 lie the 64 documents of the first word and document 64.
  EXPECT_EQ(dense.rank(66), 65u);
}

// Rank, rank-if-exists, select, next-doc and iteration against a plain bit vector, over random
// sets that mix dense, sparse and empty blocks.
TEST(OptionalIndexOracle, RandomSetsAcrossBlocks) {
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    const std::uint32_t num_blocks = 1 + rng() % 4;
    // The last block gets between 1 and 65,536 documents, so the range always spans exactly
    // `num_blocks` blocks.
    const std::uint32_t num_docs = (num_blocks - 1) * 65536 + 1 + rng() % 65536;
    std::vector<bool> oracle(num_docs);
    for (std::uint32_t b = 0; b < num_blocks; ++b) {
      // 0.078 of a full block is about 5,112 values, close enough to the dense threshold of 5,120
      // for either form to come up.
      const double density = std::array{0.0, 0.001, 0.05, 0.078, 0.5, 1.0}[rng() % 6];
      std::bernoulli_distribution has(density);
      for (std::uint32_t d = b * 65536; d < std::min(num_docs, (b + 1) * 65536); ++d) oracle[d] = has(rng);
    }
    std::vector<std::uint32_t> docs;
    for (std::uint32_t d = 0; d < num_docs; ++d) {
      if (oracle[d]) docs.push_back(d);
    }
    const auto index = open_docs(docs, num_docs);
    ASSERT_EQ(index.num_non_null_rows(), docs.size());
    std::uint32_t rank = 0;
    std::optional<std::uint32_t> next_with_value;
    for (std::uint32_t d = num_docs; d-- > 0;) {  // walk down to know the next document cheaply
      // Updated before the check because the search includes `d` itself.
      if (oracle[d]) next_with_value = d;
      ASSERT_EQ(index.next_doc_with_value(d), next_with_value) << d;
    }
    for (std::uint32_t d = 0; d < num_docs; ++d) {
      ASSERT_EQ(index.rank(d), rank) << d;
      ASSERT_EQ(index.rank_if_exists(d), oracle[d] ? std::optional(rank) : std::nullopt) << d;
      // Counted after the checks, since a document's rank leaves out the document itself.
      if (oracle[d]) ++rank;
    }
    EXPECT_EQ(index.rank(num_docs), rank);
    auto cursor = index.cursor();
    // Steps of one to three skip some ranks but never go back, as the cursor requires.
    for (std::uint32_t r = 0; r < docs.size(); r += 1 + rng() % 3) ASSERT_EQ(cursor.select(r), docs[r]) << r;
    auto iter = index.docs();
    for (std::uint32_t doc : docs) ASSERT_EQ(iter.next(), doc);
    EXPECT_FALSE(iter.next());
  }
}

TEST(OptionalIndexTest, CursorMatchesFreshCursors) {
  auto docs = consecutive(0, 6000);
  for (std::uint32_t d = 70000; d < 140000; d += 1) docs.push_back(d);
  const auto index = open_docs(docs, 200000);
  auto shared = index.cursor();
  // Covers a repeated rank, a step within a block and a jump over a whole block. The blocks hold
  // 6,000, 61,072 and 8,928 values, so rank 70000 is in the third, which starts at rank 67,072.
  for (std::uint32_t rank : {0u, 0u, 1u, 5000u, 70000u}) {
    auto fresh = index.cursor();
    EXPECT_EQ(shared.select(rank), fresh.select(rank)) << rank;
  }
}

TEST(OptionalIndexTest, CorruptBuffersAreErrors) {
  const auto good = serialized({1, 3, 70000}, 80000);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  // The block count is read from the last two bytes. In "metadata over the vint" it is 1, and the
  // four metadata bytes would swallow the VInt. In "block data shorter than declared" the metadata
  // promises 4 values, or 8 bytes, where only 2 are present.
  std::vector<Case> cases = {
      {"empty", {}},
      {"one byte", {0x00}},
      {"vint cut", {0x04, 0x00, 0x00}},
      {"metadata over the vint", {0x84, 0x00, 0x00, 0x00, 0x01, 0x00}},
      {"block data shorter than declared", {0x84, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x01, 0x00}},
      {"blocks out of order", {0x84, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00}},
  };
  // Each cut puts different bytes at the end, where the block count is expected.
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    cases.push_back({"prefix", std::vector<std::uint8_t>(good.begin(), good.begin() + cut)});
  }
  for (const auto& c : cases) {
    auto index = OptionalIndex::open(OwnedBytes(c.bytes));
    // Either outcome is accepted here, but a refusal must be InvalidData.
    if (!index) {
      EXPECT_EQ(index.error().kind(), IoErrorKind::InvalidData) << c.name;
      continue;
    }
    // A prefix may still parse as a smaller index; it must then answer without reading outside.
    for (std::uint32_t d = 0; d < 80000; d += 997) (void)index->rank(d), (void)index->next_doc_with_value(d);
  }
  // Index 4 is the case with too little block data, which must be refused outright. The index is
  // positional, so a case inserted before it would shift it.
  EXPECT_FALSE(OptionalIndex::open(OwnedBytes(cases[4].bytes)).has_value());
}

}  // namespace
}  // namespace textrix::columnar
