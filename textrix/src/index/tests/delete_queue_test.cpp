#include "textrix/src/index/delete_queue.hpp"

#include <gtest/gtest.h>

#include "textrix/src/directory/testing/fault_injecting_directory.hpp"
#include "textrix/src/index/segment_updater.hpp"
#include "textrix/src/index/segment_writer.hpp"
#include "textrix/src/index/tests/index_fixture.hpp"
#include "textrix/src/query/all_query.hpp"

namespace textrix {
namespace {

DeleteOperation op(std::uint64_t stamp) { return DeleteOperation{stamp, nullptr}; }

std::vector<std::uint64_t> drain(DeleteCursor& c) {
  std::vector<std::uint64_t> out;
  while (const DeleteOperation* o = c.get()) {
    out.push_back(o->opstamp);
    c.advance();
  }
  return out;
}

TEST(DeleteQueueTest, CursorsSeeWhatWasNotYetMovedIntoABlock) {
  auto queue = DeleteQueue::create();
  DeleteCursor early = queue->cursor();
  queue->push(op(1));
  queue->push(op(2));
  DeleteCursor waiting = queue->cursor();  // both still in the write list
  EXPECT_EQ(drain(waiting), (std::vector<std::uint64_t>{1, 2}));
  DeleteCursor late = queue->cursor();  // created after they moved into a block
  EXPECT_EQ(drain(late), std::vector<std::uint64_t>{});
  // The first cursor follows the closed link into the same block.
  EXPECT_EQ(drain(early), (std::vector<std::uint64_t>{1, 2}));
  queue->push(op(3));
  EXPECT_EQ(drain(late), std::vector<std::uint64_t>{3});
  EXPECT_EQ(drain(early), std::vector<std::uint64_t>{3});
}

TEST(DeleteQueueTest, SkipToStopsAtTheTarget) {
  auto queue = DeleteQueue::create();
  DeleteCursor c = queue->cursor();
  for (std::uint64_t s : {2, 5, 9}) queue->push(op(s));
  DeleteCursor copy = c;
  c.skip_to(5);
  ASSERT_NE(c.get(), nullptr);
  EXPECT_EQ(c.get()->opstamp, 5u);
  c.skip_to(100);
  EXPECT_EQ(c.get(), nullptr);
  // A copy keeps its own position.
  EXPECT_EQ(drain(copy), (std::vector<std::uint64_t>{2, 5, 9}));
}

TEST(SegmentWriterTest, BudgetDecidesTheTermTable) {
  struct Case {
    std::uint64_t budget;
    std::size_t slots;
  };
  for (const Case& c : {Case{24'579, 1'024}, Case{49'155, 2'048}, Case{12'582'914, 262'144},
                        Case{12'582'915, 524'288}, Case{4'000'000'000, 524'288}}) {
    EXPECT_EQ(term_table_capacity(c.budget), c.slots) << c.budget;
  }
  auto index = Index::create(std::make_unique<RamDirectory>(), test::test_schema(), {});
  ASSERT_TRUE(index.has_value());
  auto small = SegmentWriter::for_segment(24'578, index->new_segment());
  ASSERT_FALSE(small.has_value());
  EXPECT_EQ(
      small.error().display(),
      "An invalid argument was passed: 'per thread memory budget (=24578) is too small. Raise the memory "
      "budget or lower the number of threads.'");
  Index bare = *index;
  bare.set_tokenizers(TokenizerManager());
  auto missing = SegmentWriter::for_segment(1'000'000, bare.new_segment());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "Schema error: 'Error getting tokenizer for field: body'");
}

// An updater over an index in `plan` holding one uncommitted segment with the document id 7.
struct UpdaterWithSegment {
  std::optional<Index> index;
  std::shared_ptr<DeleteQueue> queue = DeleteQueue::create();
  std::shared_ptr<OpstampCounter> stamper = std::make_shared<OpstampCounter>(0);
  std::shared_ptr<SegmentUpdater> updater;

  explicit UpdaterWithSegment(const testing::FaultInjectingDirectory& plan) {
    auto created = Index::create(plan.clone_boxed(), test::test_schema(), {});
    EXPECT_TRUE(created.has_value());
    index.emplace(std::move(*created));
    auto u = SegmentUpdater::create(*index, stamper, queue->cursor());
    EXPECT_TRUE(u.has_value());
    updater = *u;
    Segment segment = index->new_segment();
    auto writer = SegmentWriter::for_segment(2'000'000, segment);
    EXPECT_TRUE(writer.has_value());
    EXPECT_TRUE((*writer)->add_document(AddOperation{stamper->stamp(), test::make_doc(7, "x", "y")}));
    EXPECT_TRUE(SegmentWriter::finalize(std::move(*writer)).has_value());
    const Segment counted = segment.with_max_doc(1);
    counted.meta.clear_temp_store_flag();
    EXPECT_TRUE(updater->submit_new_segment(SegmentEntry{counted.meta, queue->cursor(), {}}).wait());
  }
};

// A commit whose meta file cannot be written answers its error; the updater thread goes on, the
// segments stay uncommitted and the next commit publishes them.
TEST(SegmentUpdaterTest, FailedCommitKeepsRegistersAndTheThreadRuns) {
  RamDirectory ram;
  testing::FaultInjectingDirectory plan(ram.clone_boxed());
  UpdaterWithSegment u(plan);
  auto& updater = u.updater;
  auto& stamper = u.stamper;
  auto& index = u.index;

  plan.fail_sync_dir(true);
  auto failed = updater->submit_commit(stamper->stamp(), std::nullopt).wait();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), TextrixError::Kind::IoError);
  plan.fail_sync_dir(false);
  auto meta = index->load_metas();
  ASSERT_TRUE(meta.has_value());
  EXPECT_TRUE(meta->segments.empty());

  auto ok = updater->submit_commit(stamper->stamp(), std::string("payload")).wait();
  ASSERT_TRUE(ok.has_value());
  meta = index->load_metas();
  ASSERT_TRUE(meta.has_value());
  ASSERT_EQ(meta->segments.size(), 1u);
  EXPECT_EQ(meta->payload, "payload");
  EXPECT_EQ(test::alive_ids(*index), std::vector<std::uint64_t>{7});

  updater->kill();
  auto killed = updater->submit_commit(stamper->stamp(), std::nullopt).wait();
  ASSERT_FALSE(killed.has_value());
  EXPECT_EQ(killed.error().display(), "System error.'Segment updater killed'");
}

// A delete whose file cannot be written is not lost: the register keeps its cursor before the
// delete, and the next commit applies it.
TEST(SegmentUpdaterTest, DeleteSurvivesAFailedDeleteFileWrite) {
  RamDirectory ram;
  testing::FaultInjectingDirectory plan(ram.clone_boxed());
  UpdaterWithSegment u(plan);
  auto weight = AllQuery().weight(ScoringMode::disabled(test::test_schema()));
  ASSERT_TRUE(weight.has_value());
  u.queue->push(DeleteOperation{u.stamper->stamp(), std::shared_ptr<const Weight>(std::move(*weight))});
  plan.fail_nth_write(plan.write_count() + 1);
  ASSERT_FALSE(u.updater->submit_commit(u.stamper->stamp(), std::nullopt).wait().has_value());
  plan.clear_faults();
  ASSERT_TRUE(u.updater->submit_commit(u.stamper->stamp(), std::nullopt).wait().has_value());
  EXPECT_TRUE(test::alive_ids(*u.index).empty());
  auto meta = u.index->load_metas();
  ASSERT_TRUE(meta.has_value());
  EXPECT_TRUE(meta->segments.empty()) << "a segment without live documents leaves the meta file";
}

}  // namespace
}  // namespace textrix
