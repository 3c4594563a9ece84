// Content intake: a batch replaces each indexed file's document by (drive, inode).
#include <gtest/gtest.h>

#include "textrix/src/directory/testing/fault_injecting_directory.hpp"
#include "textrix/src/search/content_intake.hpp"
#include "textrix/src/search/tests/search_fixture.hpp"

namespace textrix {
namespace {

// Runs batches of extraction entries through add_indexed_documents against an in-memory index. One
// test reads the stored numbers back to check that re-indexing leaves a single document per drive
// and inode; the other checks which failures come back to the caller. A reader sees a batch only
// once it is committed, so the read-back follows the second commit.
Schema content_schema() {
  SchemaBuilder b;
  NumericOptions key;
  key.indexed = true;
  // documents() reads these numbers back from fetched documents, which works only for stored
  // fields.
  key.stored = true;
  b.add_field(FieldEntry::new_u64("drive_idx", key));
  b.add_field(FieldEntry::new_u64("inode", key));
  b.add_field(FieldEntry::new_u64("modified_time", key));
  TextOptions body;
  body.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  b.add_field(FieldEntry::new_text("body", body));
  return std::move(b).build();
}

// Field numbers follow the order of the add_field calls above: 0 drive, 1 inode, 2 modified time,
// 3 body. Reordering those calls means changing these numbers and the ones in documents() too.
const ContentFields kFields{Field{0}, Field{1}, Field{2}, Field{3}};

// (drive, inode, modified) of every alive document.
std::multiset<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> documents(const Index& index) {
  // A multiset keeps duplicates: a file left with two identical documents would appear twice and
  // fail the comparison, where a set would hide it.
  std::multiset<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> out;
  const Searcher s = test::manual_reader(index).searcher();
  for (std::uint32_t ord = 0; ord < s.segment_readers().size(); ++ord) {
    for (DocId d : s.segment_readers()[ord]->doc_ids_alive()) {
      auto doc = s.doc({ord, d});
      out.emplace(doc->get_first(Field{0})->as_u64(), doc->get_first(Field{1})->as_u64(),
                  doc->get_first(Field{2})->as_u64());
    }
  }
  return out;
}

TEST(ContentIntakeTest, OneDocumentPerIndexedFile) {
  Index index = *Index::create(std::make_unique<RamDirectory>(), content_schema(), {});
  LockedIndexWriter locked;
  locked.writer = *IndexWriter::create(index, test::small_options(2), HeldLock());
  // Entries read text, inode, modified time, action, drive. The first and third share inode 10 but
  // sit on drives 0 and 1, so they are two files.
  const std::vector<ExtractionEntry> first = {
      {"old text", 10, 1, kIntakeIndex, 0},
      {"gone soon", 11, 1, kIntakeIndex, 0},
      {"other drive", 10, 1, kIntakeIndex, 1},
  };
  ASSERT_TRUE(add_indexed_documents(first, locked, kFields));
  ASSERT_TRUE(locked.writer->commit());
  // File (0, 10) indexed twice in one batch, (0, 11) removed, an unknown action ignored.
  const std::vector<ExtractionEntry> second = {
      {"newer text", 10, 2, kIntakeIndex, 0},
      {"", 11, 0, kIntakeRemove, 0},
      {"newest text", 10, 3, kIntakeIndex, 0},
      {"ignored", 12, 1, 7, 0},
  };
  ASSERT_TRUE(add_indexed_documents(second, locked, kFields));
  ASSERT_TRUE(locked.writer->commit());
  const std::multiset<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> expected = {{0, 10, 3},
                                                                                           {1, 10, 1}};
  EXPECT_EQ(documents(index), expected);
}

// A writer that failed (here: its commit could not write) refuses deletes and adds; the batch
// reports it instead of passing for indexed.
TEST(ContentIntakeTest, RefusedDocumentsReachTheCaller) {
  auto faulty = std::make_unique<testing::FaultInjectingDirectory>(std::make_unique<RamDirectory>());
  // Taken before the move below hands the directory to the index; the pointer is usable only while
  // the directory lives.
  testing::FaultInjectingDirectory* faults = faulty.get();
  Index index = *Index::create(std::move(faulty), content_schema(), {});
  LockedIndexWriter locked;
  locked.writer = *IndexWriter::create(index, test::small_options(1), HeldLock());
  const std::vector<ExtractionEntry> batch = {{"text", 10, 1, kIntakeIndex, 0}};
  ASSERT_TRUE(add_indexed_documents(batch, locked, kFields));
  // Counts from the writes already made, so the next one fails, and sticky keeps later ones
  // failing.
  faults->fail_nth_write(faults->write_count() + 1, IoErrorKind::StorageFull, /*sticky=*/true);
  ASSERT_FALSE(locked.writer->commit());
  auto refused = add_indexed_documents(batch, locked, kFields);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "Internal error: 'add document failed'");
  // Removals are not reported: a later batch removes the file again.
  EXPECT_TRUE(
      add_indexed_documents(std::vector<ExtractionEntry>{{"", 10, 0, kIntakeRemove, 0}}, locked, kFields));
  // With no writer set, the batch must come back as an error too.
  LockedIndexWriter none;
  EXPECT_FALSE(add_indexed_documents(batch, none, kFields).has_value());
}

}  // namespace
}  // namespace textrix
