/*
 * Drives IndexWriter from its options to its files on disk, over a RamDirectory or, where
 * processes and permissions matter, a temporary folder. The document tests share one path:
 * ram_index makes the index, writer_for locks it and starts a writer, adds and deletes are queued,
 * and a commit publishes them. Results are then read back through the index, from its metas or
 * with test::alive_ids, not from the writer. Several tests expect exact opstamps or segment
 * counts, so the number and order of writer calls in them matter.
 */
#include "textrix/src/index/index_writer.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "textrix/src/directory/mmap_directory.hpp"
#include "textrix/src/directory/tests/temp_dir.hpp"
#include "textrix/src/index/tests/index_fixture.hpp"
#include "textrix/src/query/all_query.hpp"

namespace textrix {
namespace {

using test::make_doc;
using test::small_options;
using test::test_schema;

Index ram_index() {
  auto index = Index::create(std::make_unique<RamDirectory>(), test_schema(), {});
  EXPECT_TRUE(index.has_value());
  return std::move(*index);
}

// Takes the directory's writer lock itself, because IndexWriter::create expects the caller to
// bring one. The default single worker puts the few documents between two commits into one
// segment, which the tests that count segments rely on.
std::unique_ptr<IndexWriter> writer_for(const Index& index, std::uint64_t workers = 1) {
  auto lock = index.directory().take_lock(writer_lock_spec());
  EXPECT_TRUE(lock.has_value());
  // The lock moves into the writer and is free again once that writer is gone, so a test may call
  // writer_for repeatedly on one index if it ends the earlier writer first.
  auto w = IndexWriter::create(index, small_options(workers), std::move(*lock));
  EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().display());
  return std::move(*w);
}

TEST(IndexWriterOptionsTest, BudgetSplitsOverWorkers) {
  struct Case {
    std::uint64_t budget, parallelism, per_thread, workers;
  };
  // 100'000'000 holds six shares of the 15'000'000 minimum, so six workers get 16'666'666 each,
  // rounded down. 400'000'000 would hold 26 but stops at eight workers, and 45'000'000 would hold
  // three but parallelism allows two. 10'000'000 holds no full share and still yields one worker.
  for (const Case& c : {Case{100'000'000, 16, 16'666'666, 6}, Case{10'000'000, 16, 10'000'000, 1},
                        Case{400'000'000, 16, 50'000'000, 8}, Case{45'000'000, 2, 22'500'000, 2}}) {
    const IndexWriterOptions o = options_for_budget(c.budget, c.parallelism);
    EXPECT_EQ(o.per_thread_budget, c.per_thread) << c.budget;
    EXPECT_EQ(o.worker_count, c.workers) << c.budget;
    EXPECT_EQ(o.merge_thread_count, 4u);
  }
}

TEST(IndexWriterOptionsTest, RefusesBudgetsAndWorkerCountsOutOfRange) {
  const Index index = ram_index();
  struct Case {
    IndexWriterOptions options;
    std::string text;  // empty: accepted
  };
  // The lower bound is inclusive and the upper one exclusive: 15'000'000 and 4'293'967'294 pass,
  // while 14'999'999 and 4'293'967'295 are refused.
  for (const Case& c :
       {Case{{14'999'999, 1, 4},
             "An invalid argument was passed: 'The memory arena in bytes per thread needs to be at "
             "least 15000000.'"},
        Case{{4'293'967'295, 1, 4},
             "An invalid argument was passed: 'The memory arena in bytes per thread cannot "
             "exceed 4293967295'"},
        Case{{15'000'000, 0, 4},
             "An invalid argument was passed: 'At least one worker thread is required, got 0'"},
        Case{{15'000'000, 1, 4}, ""}, Case{{4'293'967'294, 1, 4}, ""}}) {
    // A default-built HeldLock leaves the directory's own lock out of it, so a refusal here comes
    // from the options alone.
    auto w = IndexWriter::create(index, c.options, HeldLock());
    if (c.text.empty()) {
      EXPECT_TRUE(w.has_value());
    } else {
      ASSERT_FALSE(w.has_value());
      EXPECT_EQ(w.error().display(), c.text);
    }
  }
}

TEST(IndexHandleTest, CopiesShareFilesAndMetasButNotSettings) {
  Index a = ram_index();
  Index b = a;
  b.settings_mut().sort_by_field = IndexSortByField{"id", Order::Asc};
  EXPECT_FALSE(a.settings().sort_by_field.has_value());
  // The segment needs a name: the inventory counts living metas, and a discarded temporary would
  // be gone before the next line counts it.
  const Segment s = b.new_segment();
  EXPECT_EQ(a.inventory().living_count(), 1u);
  // Written through one copy and looked up through the other, which shows that both use the same
  // list of managed files.
  ASSERT_TRUE(b.directory().write_atomic(Path("x.bin"), std::span<const std::uint8_t>()));
  EXPECT_TRUE(a.directory().managed_paths().contains(Path("x.bin")));
  // Even a cloned directory handle reaches the same files, so creating a second index there is
  // refused.
  EXPECT_EQ(Index::create(a.directory().clone_boxed(), test_schema(), {}).error().kind(),
            TextrixError::Kind::IndexAlreadyExists);
}

// One counter starting at 0 stamps the calls in order: the adds get 0 and 1, the first commit 2
// and the empty commit 3.
TEST(IndexWriterTest, OpstampsOrderAddsDeletesAndCommits) {
  const Index index = ram_index();
  auto writer = writer_for(index);
  EXPECT_EQ(*writer->add_document(make_doc(1, "alpha", "a")), 0u);
  EXPECT_EQ(*writer->add_document(make_doc(2, "beta", "a")), 1u);
  EXPECT_EQ(*writer->commit(), 2u);
  // A commit with nothing new still stamps.
  EXPECT_EQ(*writer->commit(), 3u);
  EXPECT_EQ(test::alive_ids(index), (std::vector<std::uint64_t>{1, 2}));
  auto meta = index.load_metas();
  ASSERT_TRUE(meta.has_value());
  // The empty commit also rewrites the meta file, which now carries 3 instead of 2, but it adds no
  // segment.
  EXPECT_EQ(meta->opstamp, 3u);
  EXPECT_EQ(meta->segments.size(), 1u);
}

// A delete removes exactly the matching documents stamped before it, also while both sit in the
// same unflushed segment of one worker.
TEST(IndexWriterTest, DeleteRemovesOnlyOlderDocumentsEvenInsideOneSegment) {
  const Index index = ram_index();
  auto writer = writer_for(index);
  ASSERT_TRUE(writer->add_document(make_doc(1, "first", "x")));
  // Stamped 1, between the adds stamped 0 and 2. AllQuery matches both documents, so the opstamp
  // comparison is what spares the second.
  ASSERT_TRUE(writer->delete_query(AllQuery()));
  ASSERT_TRUE(writer->add_document(make_doc(2, "second", "x")));
  ASSERT_TRUE(writer->commit());
  EXPECT_EQ(test::alive_ids(index), (std::vector<std::uint64_t>{2}));

  // A delete stamped after every document of a committed segment reaches it at the next commit.
  ASSERT_TRUE(writer->add_document(make_doc(3, "third", "y")));
  ASSERT_TRUE(writer->commit());
  // Field 1 is the raw-tokenized tag, so the dictionary key is the tag itself. Document 2 carries
  // "x" and goes; document 3 carries "y" and stays.
  ASSERT_TRUE(writer->delete_query(test::TermDocsQuery(1, "x")));
  ASSERT_TRUE(writer->commit());
  EXPECT_EQ(test::alive_ids(index), (std::vector<std::uint64_t>{3}));
}

// 65 is the smallest count that needs a second 64-bit word. The deleted document is number 64, the
// lowest bit of that word.
TEST(IndexWriterTest, DeleteFileOf65DocumentsHoldsTwoWords) {
  const Index index = ram_index();
  auto writer = writer_for(index);
  for (std::uint64_t i = 0; i < 65; ++i)
    ASSERT_TRUE(writer->add_document(make_doc(i, "w", i == 64 ? "gone" : "kept")));
  ASSERT_TRUE(writer->commit());
  ASSERT_TRUE(writer->delete_query(test::TermDocsQuery(1, "gone")));
  const std::uint64_t opstamp = *writer->commit();
  auto metas = index.searchable_segment_metas();
  ASSERT_TRUE(metas.has_value());
  ASSERT_EQ(metas->size(), 1u);
  const SegmentMeta& meta = metas->front();
  ASSERT_TRUE(meta.deletes().has_value());
  EXPECT_EQ(meta.deletes()->num_deleted_docs, 1u);
  // The delete file is stamped with the commit that wrote it, not with the earlier delete call.
  EXPECT_EQ(meta.deletes()->opstamp, opstamp);
  auto slice = index.directory().open_slice(meta.relative_path(SegmentComponent::Delete));
  ASSERT_TRUE(slice.has_value());
  auto bytes = slice->read_bytes();
  ASSERT_TRUE(bytes.has_value());
  // The file starts with the document count as four little-endian bytes, followed by the words,
  // where a set bit means alive. Documents 0 to 63 fill the first word with ones. The second is
  // all zero, since document 64 is deleted and the bits past the end stay clear: 20 bytes in
  // total.
  std::vector<std::uint8_t> expected = {65, 0, 0, 0};
  for (int i = 0; i < 8; ++i) expected.push_back(0xFF);
  for (int i = 0; i < 8; ++i) expected.push_back(0);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes->as_slice().begin(), bytes->as_slice().end()), expected);
}

TEST(IndexWriterTest, SegmentsWhoseDocumentsAreAllDeletedLeaveTheMetaFile) {
  const Index index = ram_index();
  auto writer = writer_for(index);
  ASSERT_TRUE(writer->add_document(make_doc(1, "a", "doomed")));
  ASSERT_TRUE(writer->commit());
  ASSERT_TRUE(writer->add_document(make_doc(2, "b", "kept")));
  // The two documents sit in different segments, so this delete empties the first segment
  // completely. It is then dropped from the metas instead of being listed with a delete count.
  ASSERT_TRUE(writer->delete_query(test::TermDocsQuery(1, "doomed")));
  ASSERT_TRUE(writer->commit());
  auto metas = index.searchable_segment_metas();
  ASSERT_TRUE(metas.has_value());
  ASSERT_EQ(metas->size(), 1u);
  EXPECT_EQ(metas->front().max_doc(), 1u);
  EXPECT_EQ(test::alive_ids(index), (std::vector<std::uint64_t>{2}));
}

TEST(IndexWriterTest, WorkerErrorKillsTheWriterAndTheCommitReportsIt) {
  const Index index = ram_index();
  auto writer = writer_for(index);
  DefaultDocument bad;
  // A signed value for the u64 field "id". The document accepts it because no schema is consulted
  // at this point.
  ASSERT_TRUE(bad.add_field_value(Field{2}, OwnedValue(std::int64_t{-4})));
  // Adding succeeds since it just queues the document; the worker meets the type mismatch later,
  // and the commit is the first call to report it.
  ASSERT_TRUE(writer->add_document(std::move(bad)));
  auto committed = writer->commit();
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().display(), "Schema error: 'Expected a U64 for field id'");
  // The failed writer refuses everything from now on instead of queueing forever.
  auto later = writer->add_document(make_doc(1, "a", "b"));
  ASSERT_FALSE(later.has_value());
  // The commit returned the worker's own error, while later calls get this general one.
  EXPECT_EQ(
      later.error().display(),
      "An error occurred in a thread: 'An index writer was killed.. A worker thread encountered an error "
      "(io::Error most likely) or panicked.'");
  EXPECT_FALSE(writer->commit().has_value());
}

TEST(IndexWriterTest, WaitForMergesRegistersSegmentsAndDropDiscardsThem) {
  const Index index = ram_index();
  auto writer = writer_for(index);
  ASSERT_TRUE(writer->add_document(make_doc(1, "a", "b")));
  // The writer is moved in and ends here, which frees the lock for the next writer_for.
  ASSERT_TRUE(IndexWriter::wait_for_merges(std::move(writer)));
  // Registered but never committed: the meta file still lists nothing.
  EXPECT_TRUE(index.searchable_segment_metas()->empty());
  auto dropped = writer_for(index);
  ASSERT_TRUE(dropped->add_document(make_doc(2, "a", "b")));
  // Dropping the writer without a commit discards the queued document and frees the lock.
  dropped.reset();
  auto again = writer_for(index);
  // Neither earlier writer committed, so stamping begins at 0 again, although both had already
  // handed out stamps.
  EXPECT_EQ(*again->commit(), 0u);  // a new writer stamps from the last commit
  EXPECT_TRUE(test::alive_ids(index).empty());
}

// The child reports through its exit code: 0 for the expected lock error, 1 if it got a writer, 2
// for another error, 3 if the index did not open, and 4 if no byte came. It leaves with _exit so
// that it never runs the test runner's exit handlers.
TEST(IndexWriterTest, SecondWriterInAnotherProcessGetsTheLockError) {
  test::TempDir dir;
  auto index = Index::create_in_dir(dir.path() / "idx", test_schema());
  ASSERT_TRUE(index.has_value()) << index.error().display();
  // The other process is forked before the writer starts its threads: a child forked from a process
  // with running threads may find a lock (the allocator's) held forever. It waits on a pipe until
  // the writer holds the index.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(go[1]);
    char byte = 0;
    // If the parent ends without writing, read returns 0 and the child exits instead of waiting
    // forever. That works because the child has closed its own copy of the write end, which would
    // otherwise keep the pipe open.
    if (::read(go[0], &byte, 1) != 1) ::_exit(4);
    // Opens the folder afresh instead of using the inherited Index, so the two processes meet only
    // at the lock in the folder.
    auto other = Index::open_in_dir(dir.path() / "idx");
    if (!other) ::_exit(3);
    auto second = IndexWriter::open(*other, 30'000'000);
    if (second) ::_exit(1);
    ::_exit(second.error().kind() == TextrixError::Kind::LockFailure ? 0 : 2);
  }
  ::close(go[0]);
  auto writer = IndexWriter::open(*index, 30'000'000);
  ASSERT_TRUE(writer.has_value());
  // Sent after the writer exists; any earlier, the child could win the lock.
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  ::close(go[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit code has a meaning only if the child exited normally.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Resets the pointer inside the result, which destroys the writer and frees the lock for the
  // open below.
  writer->reset();
  EXPECT_TRUE(IndexWriter::open(*index, 30'000'000).has_value());
}

TEST(IndexWriterTest, IndexFolderIsPrivate) {
  test::TempDir dir;
  auto index = Index::create_in_dir(dir.path() / "idx", test_schema());
  ASSERT_TRUE(index.has_value());
  auto writer = IndexWriter::open(*index, 30'000'000);
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE((*writer)->add_document(make_doc(1, "a", "b")));
  // Puts segment and meta files into the folder, so the loop below has files to check.
  ASSERT_TRUE((*writer)->commit());
  EXPECT_EQ(std::filesystem::status(dir.path() / "idx").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "idx")) {
    const auto perms = entry.status().permissions() & std::filesystem::perms::all;
    // Only group and other bits are ruled out; the owner's bits may differ from file to file. Mode
    // 0600 passes and 0640 fails.
    EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none)
        << entry.path();
  }
}

}  // namespace
}  // namespace textrix
