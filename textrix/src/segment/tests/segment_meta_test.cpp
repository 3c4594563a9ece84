/*
 * Pins down segment ids and tracked segment metadata: the text forms and version bits of an id,
 * how a registry counts records while metas hold them, and which file names follow from a record.
 * Metas come from registry.track or are derived from another meta, and a derived one is counted by
 * the same registry.
 */
#include "textrix/src/segment/segment_meta.hpp"

#include <gtest/gtest.h>

namespace textrix {
namespace {

TEST(SegmentIdTest, AcceptsEveryTextFormAndWritesLowercase) {
  const std::string expected = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  for (const std::string text :
       {"67E5504410B1426F9247BB680E5FE0C8", "67e55044-10b1-426f-9247-bb680e5fe0c8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    auto id = SegmentId::parse(text);
    ASSERT_TRUE(id.has_value()) << text << ": " << id.error().text();
    EXPECT_EQ(id->hyphenated(), expected);
    EXPECT_EQ(id->plain(), "67e5504410b1426f9247bb680e5fe0c8");
    EXPECT_EQ(id->debug(), "Seg(67e55044)");
  }
  // In order: empty, too short, an underscore where a hyphen belongs, and letters that are not hex
  // digits.
  for (const std::string bad :
       {"", "67e55044", "67e55044_10b1-426f-9247-bb680e5fe0c8", "zze5504410b1426f9247bb680e5fe0c8"}) {
    EXPECT_FALSE(SegmentId::parse(bad).has_value()) << bad;
  }
}

TEST(SegmentIdTest, GeneratedIdsAreVersionFourAndDistinct) {
  const SegmentId a = SegmentId::generate();
  const SegmentId b = SegmentId::generate();
  EXPECT_NE(a, b);
  // The high four bits of byte 6 hold the UUID version, and the top two bits of byte 8 hold the
  // variant, binary 10. A byte 8 of 0x9f, for example, gives 0x9f >> 6 = 2.
  EXPECT_EQ(a.bytes()[6] >> 4, 4);
  EXPECT_EQ(a.bytes()[8] >> 6, 2);
}

TEST(SegmentMetaTest, RegistryCountsLivingRecordsAndDerivedMetasJoinIt) {
  SegmentMetaRegistry registry;
  InnerSegmentMeta inner;
  inner.segment_id = SegmentId::generate();
  inner.include_temp_doc_store->store(true);
  SegmentMeta fresh = registry.track(inner);
  EXPECT_EQ(registry.living_count(), 1u);
  SegmentMeta counted = fresh.derive_with_doc_count(65);
  EXPECT_EQ(registry.living_count(), 2u);
  EXPECT_TRUE(counted.include_temp_doc_store());
  // Overwriting the meta drops the last hold on the first record, so the count falls from 2 to 1
  // while the derived record lives on.
  fresh = SegmentMeta();
  EXPECT_EQ(registry.living_count(), 1u);
  SegmentMeta deleted = counted.derive_with_deletes(65, 17);
  // All 65 documents are deleted: 65 - 65 = 0.
  EXPECT_EQ(deleted.num_docs(), 0u);
  EXPECT_EQ(deleted.relative_path(SegmentComponent::Delete), Path(deleted.id().plain() + ".17.del"));
  // Without deletes, the name falls back to opstamp 0.
  EXPECT_EQ(counted.relative_path(SegmentComponent::Delete), Path(counted.id().plain() + ".0.del"));
  EXPECT_EQ(registry.living_metas().size(), 2u);
}

TEST(SegmentMetaTest, ListedFilesFollowTheTemporaryStoreFlag) {
  SegmentMetaRegistry registry;
  InnerSegmentMeta inner;
  inner.segment_id = SegmentId::generate();
  SegmentMeta meta = registry.track(inner);
  // The same meta twice must not double the listing, because the result is a set of paths: 7, not
  // 14.
  std::vector<SegmentMeta> metas = {meta, meta};
  EXPECT_EQ(list_segment_files(metas, {}).size(), 7u);
  // Set after the meta was tracked, yet the next listing sees it: the flag sits behind a pointer
  // that inner and the tracked record share.
  inner.include_temp_doc_store->store(true);
  const std::vector<std::string> extra = {"vec"};
  const auto files = list_segment_files(metas, extra);
  // The 7 files from before, plus .store.temp and .vec.
  EXPECT_EQ(files.size(), 9u);
  EXPECT_TRUE(files.contains(Path(meta.id().plain() + ".store.temp")));
  EXPECT_TRUE(files.contains(Path(meta.id().plain() + ".vec")));
}

}  // namespace
}  // namespace textrix
