/*
 * Builds small document stores in an in-memory directory, merges or re-sorts them, and reads the
 * results back to compare content, block layout and errors. The merge tests pass sources and a
 * document mapping to `merge_stores`. They tell a stacked source from a rewritten one by its
 * checkpoints, because stacking keeps the source's block boundaries. The re-sort tests append
 * through a `StorePluginWriter`, consume it with `resort_docstore`, and only then open the files
 * it leaves behind.
 */
#include "textrix/src/store/store_merge.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "textrix/common/bit_set.hpp"
#include "textrix/common/log.hpp"
#include "textrix/src/store/store_plugin_writer.hpp"
#include "textrix/src/store/tests/store_test_util.hpp"

namespace textrix {
namespace {

using test::checkpoints_of;
using test::open_store;
using test::read_all;
using test::write_store;

// The test framework builds a new fixture for each test, so every test starts with an empty
// directory and names such as "a" and "m" can be used again.
class StoreMergeTest : public ::testing::Test {
 protected:
  FileSlice slice(const std::string& name) const { return dir_.open_slice(name).value(); }
  RamDirectory dir_;
};

// The target uses blocks ten times larger than the sources, so a stacked source keeps its small
// blocks and a rewritten one does not.
const DocStoreSettings kTarget{StoreCompressor::Lz4, 1000, false};

TEST_F(StoreMergeTest, TrivialMergeStacksOnlyWhatQualifies) {
  struct Case {
    const char* name;
    std::size_t docs;            // 40-byte documents, 3 a block
    StoreCompressor compressor;  // of the source
    bool one_deleted;
    bool stacked;
  };
  // The first row meets the conditions for stacking; each later row breaks exactly one of them:
  // too few blocks, a deleted document, or a compressor other than the target's.
  const Case cases[] = {
      {"6 blocks", 18, StoreCompressor::Lz4, false, true},
      {"5 blocks", 15, StoreCompressor::Lz4, false, false},
      {"one deleted document", 18, StoreCompressor::Lz4, true, false},
      {"other compressor", 18, StoreCompressor::None, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto docs = test::fixed_docs(c.docs, 40);
    const std::string source = std::string("src-") + c.name;
    write_store(dir_, source, docs, {c.compressor, 100});
    BitSet bits = BitSet::full_up_to(static_cast<std::uint32_t>(c.docs));
    // Document 4 lies in the middle of the second block (ids 3 to 5), so that block cannot be
    // copied unchanged.
    if (c.one_deleted) bits.remove(4);
    const AliveBitSet alive = AliveBitSet::from_bit_set(bits);
    // The document count includes deleted documents. A null bit set means that nothing was
    // deleted; otherwise the source only points at `alive`, which has to outlive the merge.
    const StoreMergeSource src{slice(source), static_cast<std::uint32_t>(c.docs),
                               c.one_deleted ? &alive : nullptr};

    const std::string target = std::string("dst-") + c.name;
    ASSERT_TRUE(merge_stores({src}, {{}, true}, dir_, target, kTarget));
    const StoreReader merged = open_store(dir_, target);
    // Three documents a block give 18 / 3 = 6 checkpoints when the source is stacked. Rewriting
    // counts 40 + 8 bytes a document against the target's 1000, so a block would end only at the
    // 21st document (1008). The 18 documents then share one block, and the two outcomes cannot be
    // confused.
    EXPECT_EQ(checkpoints_of(merged).size() == c.docs / 3, c.stacked);
    auto expected = docs;
    if (c.one_deleted) expected.erase(expected.begin() + 4);
    EXPECT_EQ(read_all(merged), expected);
  }
}

TEST_F(StoreMergeTest, TwoStackedSegmentsFollowOneAnother) {
  const auto first = test::fixed_docs(10, 40);
  const auto second = test::fixed_docs(20, 40);
  // 10 documents need 6 blocks to be stacked: one document a block (40 + 8 > 40).
  write_store(dir_, "a", first, {StoreCompressor::Lz4, 40});
  write_store(dir_, "b", second, {StoreCompressor::Lz4, 100});
  ASSERT_GE(checkpoints_of(open_store(dir_, "a")).size(), 6u);
  ASSERT_TRUE(
      merge_stores({{slice("a"), 10, nullptr}, {slice("b"), 20, nullptr}}, {{}, true}, dir_, "m", kTarget));

  const StoreReader a = open_store(dir_, "a");
  const StoreReader b = open_store(dir_, "b");
  const StoreReader merged = open_store(dir_, "m");
  const auto cps = checkpoints_of(merged);
  const auto a_cps = checkpoints_of(a);
  const auto b_cps = checkpoints_of(b);
  // "a" has 10 blocks of one document and "b" has 7 (six of three documents, one of two), so
  // stacking gives 17. Rewriting all 30 documents into the target's larger blocks would give 2.
  ASSERT_EQ(cps.size(), a_cps.size() + b_cps.size());
  for (std::size_t i = 0; i < b_cps.size(); ++i) {
    const BlockCheckpoint& got = cps[a_cps.size() + i];
    // Stacked blocks keep their bytes, but their checkpoints move: ids by the 10 documents of "a",
    // byte positions by the length of its block data. The first block of "b" therefore starts at
    // document 10.
    EXPECT_EQ(got.doc_start, b_cps[i].doc_start + 10);
    EXPECT_EQ(got.byte_start, b_cps[i].byte_start + a.space_usage().data_bytes);
  }
  std::vector<std::string> all = first;
  all.insert(all.end(), second.begin(), second.end());
  for (std::uint32_t i = 0; i < 30; ++i) EXPECT_EQ(merged.read_document_bytes(i)->as_string_view(), all[i]);
}

TEST_F(StoreMergeTest, ShuffledMergeFollowsTheMapping) {
  const auto first = test::random_docs(50, 3);
  const auto second = test::random_docs(40, 4);
  write_store(dir_, "a", first, {StoreCompressor::Lz4, 200});
  write_store(dir_, "b", second, {StoreCompressor::None, 200});
  // Segment 0 lost its odd documents; the mapping lists only alive documents.
  BitSet bits = BitSet::empty_up_to(50);
  for (std::uint32_t i = 0; i < 50; i += 2) bits.insert(i);
  const AliveBitSet alive = AliveBitSet::from_bit_set(bits);
  MergeDocMapping mapping{{}, false};
  std::vector<std::string> expected;
  std::uint32_t next_a = 0, next_b = 0;
  // Takes one document of segment 1, then one of segment 0, giving b0, a0, b1, a2 and so on.
  // Segment 0 runs out after 25 rounds and the rest of segment 1 follows alone, 65 documents in
  // total. Within each segment the old ids keep rising.
  while (next_a < 50 || next_b < 40) {
    if (next_b < 40) {
      mapping.new_to_old.push_back({1, next_b});
      expected.push_back(second[next_b++]);
    }
    if (next_a < 50) {
      mapping.new_to_old.push_back({0, next_a});
      expected.push_back(first[next_a]);
      next_a += 2;
    }
  }
  // The order matters: the first number of a mapping entry is an index into this list, so "a" must
  // be segment 0 and "b" segment 1.
  const std::vector<StoreMergeSource> sources{{slice("a"), 50, &alive}, {slice("b"), 40, nullptr}};
  ASSERT_TRUE(merge_stores(sources, mapping, dir_, "m", kTarget));
  EXPECT_EQ(read_all(open_store(dir_, "m")), expected);

  // Naming a segment once more than it has alive documents is corruption.
  mapping.new_to_old.push_back({0, 98});
  // Segment 0 has 25 alive documents and the mapping now names it 26 times. A new target name is
  // needed because "m" exists, and an existing target fails with a different error.
  const auto r = merge_stores(sources, mapping, dir_, "m2", kTarget);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TextrixError::Kind::DataCorruption);
  EXPECT_EQ(r.error().display(),
            "Data corrupted: 'Data corruption: unexpected missing document in docstore on merge, doc address "
            "DocAddress { segment_ord: 0, doc_id: 98 }.'");
}

TEST_F(StoreMergeTest, ErrorsOfTheTargetAndTheSources) {
  write_store(dir_, "a", test::fixed_docs(3, 10));
  // The target exists already.
  auto exists = merge_stores({{slice("a"), 3, nullptr}}, {{}, true}, dir_, "a", kTarget);
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().kind(), TextrixError::Kind::OpenWriteError);
  // A source that is not a store.
  auto bad = merge_stores({{FileSlice(OwnedBytes(std::vector<std::uint8_t>(5))), 3, nullptr}}, {{}, true},
                          dir_, "m", kTarget);
  // Five bytes cannot hold the 28-byte store footer, so opening the source fails. The target name
  // is unused here, which keeps this failure apart from the one above.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), TextrixError::Kind::IoError);
}

TEST_F(StoreMergeTest, MergeLogsItsPhasesAtDebugLevel) {
  std::vector<std::string> lines;
  vandrelle::base::set_log_hook(
      [&](const vandrelle::base::LogLine& line) {
        // Keeping one level and one target stops lines logged elsewhere from disturbing the exact
        // count checked below.
        if (line.level == vandrelle::base::LogLevel::debug && line.target == "textrix::store::plugin")
          lines.emplace_back(line.text);
      },
      vandrelle::base::LogLevel::debug);
  write_store(dir_, "a", test::fixed_docs(3, 10));
  ASSERT_TRUE(merge_stores({{slice("a"), 3, nullptr}}, {{}, true}, dir_, "m", kTarget));
  vandrelle::base::reset_log_hook();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "write-storable-fields");
  EXPECT_EQ(lines[1], "trivial-doc-id-mapping");
  // Only the beginning is compared, since the time taken differs from run to run.
  EXPECT_TRUE(lines[2].starts_with("write-storable-fields took ")) << lines[2];
}

TEST_F(StoreMergeTest, SpaceUsageAddsUpToTheFile) {
  write_store(dir_, "a", test::fixed_docs(30, 40), {StoreCompressor::Lz4, 100});
  const auto usage = store_space_usage(slice("a"));
  ASSERT_TRUE(usage);
  EXPECT_GT(usage->data_bytes, 0u);
  // Blocks, skip index and the 28-byte footer make up the whole file, with no byte left over or
  // counted twice.
  EXPECT_EQ(usage->data_bytes + usage->skip_index_bytes + 28, slice("a").len());
  EXPECT_FALSE(store_space_usage(FileSlice(OwnedBytes(std::vector<std::uint8_t>(3)))));
}

// The parameter becomes the last store setting, the choice of a dedicated compressor thread, so
// each test runs once without and once with it.
class ResortTest : public ::testing::TestWithParam<bool> {
 protected:
  // The final store comes first, then the temporary one that receives the documents when
  // `on_temp_store` is true.
  StorePluginWriter::Paths paths_{"seg.store", "seg.store.temp"};
  DocStoreSettings settings_{StoreCompressor::Lz4, 500, GetParam()};
  RamDirectory dir_;
};

TEST_P(ResortTest, TemporaryStoreIsRewrittenInTheNewOrder) {
  auto writer = StorePluginWriter::create(dir_, paths_, settings_, /*on_temp_store=*/true);
  ASSERT_TRUE(writer);
  const auto docs = test::random_docs(300, 5);
  for (const auto& d : docs) ASSERT_TRUE(writer->writer().append_document_bytes(test::bytes_of(d)));
  std::vector<std::uint32_t> new_to_old(docs.size());
  // Because 7 and 300 share no factor, every old id occurs exactly once. New ids 0, 1 and 2 take
  // old documents 3, 10 and 17, and new id 43 wraps around to 304 - 300 = 4.
  for (std::uint32_t i = 0; i < docs.size(); ++i) new_to_old[i] = (i * 7 + 3) % 300;  // 7 is prime to 300
  ASSERT_TRUE(std::move(*writer).resort_docstore(std::span<const std::uint32_t>(new_to_old)));

  const StoreReader temp = open_store(dir_, "seg.store.temp");
  // The temporary store is uncompressed although the settings ask for Lz4; only the final store
  // uses the configured compressor. After the re-sort the temporary file is still there, in its
  // original order.
  EXPECT_EQ(temp.compressor(), StoreCompressor::None);
  EXPECT_EQ(read_all(temp), docs);
  const StoreReader store = open_store(dir_, "seg.store");
  EXPECT_EQ(store.compressor(), StoreCompressor::Lz4);
  const auto resorted = read_all(store);
  ASSERT_EQ(resorted.size(), docs.size());
  for (std::size_t i = 0; i < docs.size(); ++i) EXPECT_EQ(resorted[i], docs[new_to_old[i]]) << i;
}

TEST_P(ResortTest, WithoutATemporaryStoreOrAnOrderItOnlyCloses) {
  const std::vector<std::uint32_t> reversed{2, 1, 0};
  const auto docs = test::fixed_docs(3, 10);
  {
    auto writer = StorePluginWriter::create(dir_, paths_, settings_, /*on_temp_store=*/false);
    ASSERT_TRUE(writer);
    for (const auto& d : docs) ASSERT_TRUE(writer->writer().append_document_bytes(test::bytes_of(d)));
    ASSERT_TRUE(std::move(*writer).resort_docstore(std::span<const std::uint32_t>(reversed)));
    // Without a temporary store the given order has no effect: the documents stay as appended, not
    // reversed.
    EXPECT_EQ(read_all(open_store(dir_, "seg.store")), docs);
  }
  // A second directory is needed because `dir_` already holds "seg.store", whose absence is
  // checked at the end.
  RamDirectory other;
  auto writer = StorePluginWriter::create(other, paths_, settings_, /*on_temp_store=*/true);
  ASSERT_TRUE(writer);
  for (const auto& d : docs) ASSERT_TRUE(writer->writer().append_document_bytes(test::bytes_of(d)));
  ASSERT_TRUE(std::move(*writer).resort_docstore(std::nullopt));
  EXPECT_EQ(read_all(open_store(other, "seg.store.temp")), docs);
  // With no order given, the temporary store is closed but nothing is copied, so the final store
  // is never created.
  EXPECT_FALSE(other.exists("seg.store").value());
}

TEST_P(ResortTest, AnOldIdBeyondTheTemporaryStoreFails) {
  auto writer = StorePluginWriter::create(dir_, paths_, settings_, /*on_temp_store=*/true);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->writer().append_document_bytes(test::bytes_of("only")));
  const std::vector<std::uint32_t> order{0, 1};
  // The temporary store holds only document 0. The order's second entry asks for document 1, and
  // that failed lookup is returned as the error of the whole re-sort.
  const auto r = std::move(*writer).resort_docstore(std::span<const std::uint32_t>(order));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "An invalid argument was passed: 'Failed to lookup Doc #1.'");
}

INSTANTIATE_TEST_SUITE_P(Threads, ResortTest, ::testing::Bool());

}  // namespace
}  // namespace textrix
