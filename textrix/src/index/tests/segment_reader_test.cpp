/*
 * Runs a segment reader against a small in-memory index and checks which documents it counts as
 * alive, which inverted index it returns for each field, and which sets of segment plugins an
 * index accepts. The fixture commits one segment and keeps its metadata, and each fixture test
 * opens its own reader from that. Fields are addressed by number, in the order the schema adds
 * them: 0 is "body", 1 is "never" and 2 is "plain". The plugin test builds its own index, because
 * it goes on to change the saved metadata.
 */
#include "textrix/src/segment/segment_reader.hpp"

#include <gtest/gtest.h>

#include "textrix/src/index/index_writer.hpp"
#include "textrix/src/index/tests/index_fixture.hpp"

namespace textrix {
namespace {

// Starts with every bit clear, so documents not listed count as deleted: alive_of(3, {0, 2})
// leaves document 1 dead.
AliveBitSet alive_of(std::uint32_t max_doc, std::initializer_list<std::uint32_t> alive) {
  BitSet b = BitSet::empty_up_to(max_doc);
  for (std::uint32_t d : alive) b.insert(d);
  return AliveBitSet::from_bit_set(b);
}

TEST(AliveBitSetTest, CombinesDeletesWithAnExtraSet) {
  // Combining intersects the two sets: {0, 2} and {1, 2} share only document 2.
  const auto combined = combine_alive_bitsets(alive_of(3, {0, 2}), alive_of(3, {1, 2}));
  ASSERT_TRUE(combined.has_value());
  EXPECT_EQ(combined->alive_count(), 1u);
  EXPECT_TRUE(combined->is_alive(2));
  // Without a set on either side the result stays nullopt, which differs from a set with nothing
  // alive. A single set keeps its own count.
  EXPECT_FALSE(combine_alive_bitsets(std::nullopt, std::nullopt).has_value());
  EXPECT_EQ(combine_alive_bitsets(std::nullopt, alive_of(3, {1}))->alive_count(), 1u);
  auto raw =
      AliveBitSet::open(OwnedBytes(std::vector<std::uint8_t>{16, 0, 0, 0, 0xFF, 0xFE, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(raw.has_value());
  // The bytes 0xFF and 0xFE hold 8 and 7 set bits, hence 15. The clear one is the lowest bit of
  // the second byte, which is document 8.
  EXPECT_EQ(raw->alive_count(), 15u);
  EXPECT_FALSE(raw->is_alive(8));
}

class SegmentReaderTest : public ::testing::Test {
 protected:
  // A failed ASSERT here ends SetUp and makes gtest skip the test body, so tests can use index_
  // and meta_ without checking them.
  void SetUp() override {
    SchemaBuilder b;
    TextOptions body;
    body.indexing = TextFieldIndexing{RecordOption::WithFreqs, true, "default"};
    b.add_field(FieldEntry::new_text("body", body));
    TextOptions never;
    // No document below fills this field, yet its record option differs from that of "body", so a
    // test can tell which option an empty index took.
    never.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
    b.add_field(FieldEntry::new_text("never", never));
    NumericOptions plain;
    plain.stored = true;
    b.add_field(FieldEntry::new_u64("plain", plain));
    auto index = Index::create(std::make_unique<RamDirectory>(), std::move(b).build(), {});
    ASSERT_TRUE(index.has_value());
    index_.emplace(std::move(*index));
    auto writer = IndexWriter::create(*index_, test::small_options(1), HeldLock());
    ASSERT_TRUE(writer.has_value());
    // Each document adds the same two tokens, so "hello" occurs in 3 documents and the field holds
    // 3 * 2 = 6 tokens.
    for (std::uint64_t i = 0; i < 3; ++i) {
      DefaultDocument d;
      ASSERT_TRUE(d.add_field_value(Field{0}, OwnedValue(std::string("hello world"))));
      ASSERT_TRUE(d.add_field_value(Field{2}, OwnedValue(i)));
      ASSERT_TRUE((*writer)->add_document(std::move(d)));
    }
    // The commit has to come before the metadata is read, since it is what makes the segment
    // searchable.
    ASSERT_TRUE((*writer)->commit());
    auto metas = index_->searchable_segment_metas();
    ASSERT_TRUE(metas.has_value());
    meta_ = metas->front();
  }
  std::optional<Index> index_;
  SegmentMeta meta_;
};

TEST_F(SegmentReaderTest, InvertedIndexIsCachedPerFieldAndEmptyForOthers) {
  auto reader = index_->open_segment_reader(meta_);
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ((*reader)->num_docs(), 3u);
  // With no deletes and no extra set, the reader carries no bitset at all instead of a full one.
  EXPECT_FALSE((*reader)->alive_bitset().has_value());
  auto first = (*reader)->inverted_index(0);
  auto second = (*reader)->inverted_index(0);
  ASSERT_TRUE(first.has_value() && second.has_value());
  // Comparing addresses shows that the second call returned the cached object, not an equal copy.
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(*(*first)->doc_freq("hello"), 3u);
  EXPECT_EQ((*first)->total_num_tokens(), 6u);
  EXPECT_EQ((*first)->record_option(), RecordOption::WithFreqs);

  // Indexed but without postings in this segment: empty, of the field's record option.
  auto never = (*reader)->inverted_index(1);
  ASSERT_TRUE(never.has_value());
  EXPECT_EQ((*never)->record_option(), RecordOption::WithFreqsAndPositions);
  EXPECT_EQ((*never)->terms().num_terms(), 0u);
  // Not indexed: empty and Basic, never cached.
  auto plain = (*reader)->inverted_index(2);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ((*plain)->record_option(), RecordOption::Basic);
  // The variable still owns the first object, so its address cannot be reused. A different address
  // therefore means a new object was built.
  EXPECT_NE(plain->get(), (*reader)->inverted_index(2)->get());
}

TEST_F(SegmentReaderTest, ExtraAliveSetRestrictsTheReader) {
  // The segment has no deletes of its own, so the extra set alone lowers the count from 3 to 2.
  // The surviving ids are not renumbered.
  auto reader = index_->open_segment_reader(meta_, alive_of(3, {0, 2}));
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ((*reader)->num_docs(), 2u);
  EXPECT_EQ((*reader)->doc_ids_alive(), (std::vector<std::uint32_t>{0, 2}));
}

TEST(SegmentPluginTest, PluginSetCheckTable) {
  // Only the claimed extensions matter to the checks below. No document is written in this test,
  // so the writer factory can simply fail.
  class Fake final : public SegmentPlugin {
   public:
    explicit Fake(std::vector<std::string> ext) : ext_(std::move(ext)) {}
    std::vector<std::string> extensions() const override { return ext_; }
    TextrixResult<std::unique_ptr<SegmentPluginWriter>> new_writer(
        const PluginWriterContext&) const override {
      return fail(TextrixError::internal_error("unused"));
    }
    TextrixResult<void> merge(const PluginMergeContext&) const override { return {}; }
    TextrixResult<std::map<std::string, std::uint64_t>> component_space_usage(
        const SegmentReader&) const override {
      return std::map<std::string, std::uint64_t>{};
    }

   private:
    std::vector<std::string> ext_;
  };
  auto plugin = [](std::vector<std::string> e) { return std::make_shared<Fake>(std::move(e)); };
  RamDirectory dir;
  // Creating the index with this plugin persists "x" and "y", which become the extensions every
  // later plugin set must cover.
  auto index = Index::create(dir.clone_boxed(), test::test_schema(), {}, {plugin({"x", "y"})});
  ASSERT_TRUE(index.has_value());
  struct Case {
    std::vector<SegmentPluginPtr> plugins;
    std::string error;  // empty: accepted
  };
  // The first two cases also lack "x" and "y" but report the conflict, so conflicts are checked
  // before missing plugins. In the first, a lone plugin conflicts because "store" is already taken
  // by the index itself.
  const std::vector<Case> cases = {
      {{plugin({"store"})},
       "Conflicting segment plugins claim the same extension(s): store. Each extension must be "
       "owned by exactly one registered plugin."},
      {{plugin({"a", "b"}), plugin({"b", "a"})},
       "Conflicting segment plugins claim the same extension(s): a, b. "
       "Each extension must be owned by exactly one registered plugin."},
      {{plugin({"y"})},
       "Missing required segment plugin(s) for extension(s): x. Re-register via "
       "Index::register_plugin before writing, merging, or garbage collecting."},
      {{plugin({"x", "y"})}, ""},
      // A plugin the empty index did not persist: no segment can lack its files yet.
      {{plugin({"x", "y", "z"})}, ""},
  };
  for (const Case& c : cases) {
    auto r = validate_segment_plugins(c.plugins, index->directory());
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(r.has_value()) << r.error().display();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
  auto meta = index->load_metas();
  ASSERT_TRUE(meta.has_value());
  // Accepting "z" in the last case did not record it: validation leaves the persisted list as it
  // was.
  EXPECT_EQ(meta->persisted_custom_extensions, (std::vector<std::string>{"x", "y"}));

  // Once the index has a segment, a plugin its files lack is refused.
  InnerSegmentMeta inner;
  // A metadata entry is enough to make the index count as non-empty; no segment files are created
  // for it.
  inner.segment_id = SegmentId::generate();
  inner.max_doc = 1;
  meta->segments.push_back(index->inventory().track(inner));
  // Validation works from the directory, so the added segment has no effect until the metadata is
  // saved there.
  ASSERT_TRUE(save_metas(index->directory(), *meta));
  const std::vector<SegmentPluginPtr> more = {plugin({"x", "y", "z"})};
  auto unexpected = validate_segment_plugins(more, index->directory());
  ASSERT_FALSE(unexpected.has_value());
  EXPECT_EQ(unexpected.error().kind(), TextrixError::Kind::UnexpectedPlugin);
  // Just "z" is named, because "x" and "y" are persisted and thus expected.
  EXPECT_NE(unexpected.error().display().find("extension(s) z were registered"), std::string::npos);
}

}  // namespace
}  // namespace textrix
