#include "textrix/src/store/index/checkpoint_block.hpp"

#include <gtest/gtest.h>

#include "textrix/src/store/index/skip_index.hpp"
#include "textrix/src/store/index/skip_index_builder.hpp"

namespace textrix {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(CheckpointBlockTest, GoldenBytesAndReturnedCheckpoint) {
  SkipIndexLayer layer;
  layer.block = {{0, 10, 0, 500}, {10, 25, 500, 1200}};
  const auto written = serialize_checkpoint_block(layer);
  ASSERT_TRUE(written);
  EXPECT_EQ(layer.buffer, (Bytes{0x82, 0x80, 0x80, 0x8A, 0x74, 0x83, 0x8F, 0x3C, 0x85}));
  EXPECT_EQ(*written, (BlockCheckpoint{0, 25, 0, 9}));
  EXPECT_TRUE(layer.block.empty());
  EXPECT_GE(layer.block.capacity(), 2u);

  // An empty block writes nothing; a second block's range starts where the first ended.
  EXPECT_FALSE(serialize_checkpoint_block(layer));
  EXPECT_EQ(layer.buffer.size(), 9u);
  layer.block = {{25, 26, 1200, 1300}};
  EXPECT_EQ(*serialize_checkpoint_block(layer), (BlockCheckpoint{25, 26, 9, 9 + 6}));

  std::span<const std::uint8_t> cursor(layer.buffer);
  std::vector<BlockCheckpoint> decoded;
  ASSERT_TRUE(decode_checkpoint_block(cursor, decoded));
  EXPECT_EQ(decoded, (std::vector<BlockCheckpoint>{{0, 10, 0, 500}, {10, 25, 500, 1200}}));
  ASSERT_TRUE(decode_checkpoint_block(cursor, decoded));
  EXPECT_EQ(decoded, (std::vector<BlockCheckpoint>{{25, 26, 1200, 1300}}));
  EXPECT_TRUE(cursor.empty());
}

TEST(CheckpointBlockTest, DecodeRefusesDamagedBytes) {
  const Bytes cases[] = {
      {},                                                      // nothing
      {0x80, 0x80, 0x80},                                      // count 0
      {0x82, 0x80, 0x80, 0x8A, 0x74},                          // second checkpoint missing
      {0x81, 0x80, 0x80, 0x0A},                                // number without a stop byte
      {0xFF, 0x80, 0x80, 0x81, 0x81},                          // count far beyond the bytes
      {0x81, 0x7F, 0x7F, 0x7F, 0x7F, 0x9F, 0x80, 0x81, 0x81},  // doc start beyond u32
  };
  for (const Bytes& bytes : cases) {
    std::span<const std::uint8_t> cursor(bytes);
    std::vector<BlockCheckpoint> out{{1, 2, 3, 4}};
    EXPECT_FALSE(decode_checkpoint_block(cursor, out)) << ::testing::PrintToString(bytes);
    EXPECT_TRUE(out.empty());
  }
}

// Builds the skip index of `num_blocks` blocks of 3 documents and 100 bytes each.
Bytes build_index(std::uint32_t num_blocks) {
  SkipIndexBuilder builder;
  for (std::uint32_t i = 0; i < num_blocks; ++i)
    builder.insert({3 * i, 3 * i + 3, 100ull * i, 100ull * i + 100});
  Bytes out;
  builder.write(out);
  return out;
}

TEST(SkipIndexTest, LayersAtTheirBoundaries) {
  struct Case {
    std::uint32_t blocks;
    std::size_t layers;
  };
  // 8 blocks fill one checkpoint block of layer 0 and carry one checkpoint into layer 1; 64 fill
  // a block of layer 1 and carry into layer 2.
  const Case cases[] = {{0, 0}, {1, 1}, {7, 1}, {8, 2}, {9, 2}, {63, 2}, {64, 3}, {65, 3}, {513, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocks);
    auto index = SkipIndex::open(OwnedBytes(build_index(c.blocks)));
    ASSERT_TRUE(index);
    ASSERT_EQ(index->num_layers(), c.layers);
    if (c.layers > 0) {
      // The top layer is exactly one checkpoint block.
      std::span<const std::uint8_t> top = index->layer(0).as_slice();
      std::vector<BlockCheckpoint> block;
      ASSERT_TRUE(decode_checkpoint_block(top, block));
      EXPECT_TRUE(top.empty());
      EXPECT_EQ(block.front().doc_start, 0u);
    }
    for (std::uint32_t doc = 0; doc < 3 * c.blocks; ++doc) {
      const auto cp = index->seek(doc);
      ASSERT_TRUE(cp) << doc;
      EXPECT_EQ(*cp,
                (BlockCheckpoint{doc / 3 * 3, doc / 3 * 3 + 3, doc / 3 * 100ull, doc / 3 * 100ull + 100}))
          << doc;
    }
    EXPECT_FALSE(index->seek(3 * c.blocks));
    std::uint32_t count = 0;
    LayerCursor bottom = index->checkpoints();
    while (bottom.next()) ++count;
    EXPECT_EQ(count, c.blocks);
  }
}

TEST(SkipIndexTest, LayoutOfTwoLayers) {
  // 9 blocks: at close layer 0's last checkpoint is flushed and carried into layer 1, whose block
  // then holds 2 checkpoints; layer ends are cumulative, top layer first.
  const Bytes bytes = build_index(9);
  auto index = SkipIndex::open(OwnedBytes(bytes));
  ASSERT_TRUE(index);
  std::span<const std::uint8_t> top = index->layer(0).as_slice();
  std::vector<BlockCheckpoint> block;
  ASSERT_TRUE(decode_checkpoint_block(top, block));
  ASSERT_EQ(block.size(), 2u);
  EXPECT_EQ(block[0].num_docs(), 24u);
  EXPECT_EQ(block[1].doc_end, 27u);
  EXPECT_EQ(bytes[0], 0x82);  // two layers
  EXPECT_EQ(bytes[1] & 0x7F, index->layer(0).len());
  EXPECT_EQ(build_index(0), Bytes{0x80});
}

TEST(SkipIndexTest, OpenRefusesDamagedHeaders) {
  const Bytes cases[] = {
      {},                        // no layer count
      {0x82, 0x81},              // second end missing
      {0x81, 0x85, 0x00},        // end beyond the data
      {0x82, 0x82, 0x81, 0, 0},  // ends running backwards
      {0xFF, 0x81},              // count beyond the bytes
  };
  for (const Bytes& bytes : cases) {
    auto index = SkipIndex::open(OwnedBytes(bytes));
    ASSERT_FALSE(index) << ::testing::PrintToString(bytes);
  }
}

TEST(SkipIndexBuilderDeathTest, RefusesCheckpointThatDoesNotFollow) {
  SkipIndexBuilder builder;
  builder.insert({0, 3, 0, 100});
  EXPECT_DEATH(builder.insert({4, 5, 100, 200}), "assertion failed: checkpoint.follows\\(prev_checkpoint\\)");
}

}  // namespace
}  // namespace textrix
