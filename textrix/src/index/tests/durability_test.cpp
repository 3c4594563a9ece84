// Commits under injected faults, and garbage collection against held segments.
#include <gtest/gtest.h>

#include "textrix/src/directory/testing/fault_injecting_directory.hpp"
#include "textrix/src/index/index_writer.hpp"
#include "textrix/src/index/tests/index_fixture.hpp"
#include "textrix/src/query/all_query.hpp"

namespace textrix {
namespace {

using testing::FaultInjectingDirectory;

std::vector<std::uint64_t> ids_up_to(std::uint64_t n) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t i = 0; i < n; ++i) out.push_back(i);
  return out;
}

struct Outcome {
  bool committed = false;  // the commit returned its opstamp
  bool fault_hit = false;
  std::vector<std::uint64_t> ids_after_crash;
  bool reopened = false;
};

// An index with ids 0-9 committed, then ids 10-19 added (and id 3 deleted) and committed with
// write `fault_at` (counted from the second commit's start) failing; 0 injects no write fault.
// Then a power cut: renames not made durable by a folder sync are lost.
Outcome crash_during_commit(std::uint64_t fault_at) {
  RamDirectory ram;
  FaultInjectingDirectory plan(ram.clone_boxed());  // copies share the fault plan
  Outcome out;
  {
    auto index = Index::create(plan.clone_boxed(), test::test_schema(), {});
    if (!index) return out;
    auto writer = IndexWriter::create(*index, test::small_options(2), HeldLock());
    if (!writer) return out;
    for (std::uint64_t i = 0; i < 10; ++i) (void)(*writer)->add_document(test::make_doc(i, "old", "o"));
    if (!(*writer)->commit()) return out;
    for (std::uint64_t i = 10; i < 20; ++i) (void)(*writer)->add_document(test::make_doc(i, "new", "n"));
    (void)(*writer)->delete_query(test::TermDocsQuery(2, std::string("\0\0\0\0\0\0\0\3", 8)));
    const std::uint64_t base = plan.write_count();
    if (fault_at != 0) plan.fail_nth_write(base + fault_at, IoErrorKind::StorageFull, /*sticky=*/true);
    out.committed = (*writer)->commit().has_value();
    out.fault_hit = fault_at != 0 && plan.write_count() >= base + fault_at;
  }
  plan.drop_unsynced_renames();
  auto reopened = Index::open(ram.clone_boxed());
  out.reopened = reopened.has_value();
  if (reopened) out.ids_after_crash = test::alive_ids(*reopened);
  return out;
}

TEST(CommitDurabilityTest, EveryFaultLeavesTheOldOrTheNewIndex) {
  std::vector<std::uint64_t> new_ids = ids_up_to(20);
  new_ids.erase(new_ids.begin() + 3);
  const std::vector<std::uint64_t> old_ids = ids_up_to(10);

  // Without a write fault, a commit that returned survives the power cut.
  const Outcome clean = crash_during_commit(0);
  ASSERT_TRUE(clean.committed);
  ASSERT_TRUE(clean.reopened);
  EXPECT_EQ(clean.ids_after_crash, new_ids);

  for (std::uint64_t n = 1; n < 200; ++n) {
    SCOPED_TRACE("failing write " + std::to_string(n));
    const Outcome o = crash_during_commit(n);
    ASSERT_TRUE(o.reopened);
    if (o.committed) {
      EXPECT_EQ(o.ids_after_crash, new_ids);
    } else {
      EXPECT_TRUE(o.ids_after_crash == old_ids || o.ids_after_crash == new_ids);
    }
    if (!o.fault_hit) break;  // the commit needed fewer writes: every step was covered
    ASSERT_LT(n, 199u) << "commit never finished without reaching the fault";
  }
}

TEST(GarbageCollectionTest, KeepsFilesOfHeldSegmentsUntilReleased) {
  RamDirectory ram;
  auto index = Index::create(ram.clone_boxed(), test::test_schema(), {});
  ASSERT_TRUE(index.has_value());
  auto writer = IndexWriter::create(*index, test::small_options(1), HeldLock());
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE((*writer)->add_document(test::make_doc(1, "a", "doomed")));
  ASSERT_TRUE((*writer)->commit());
  auto metas = index->searchable_segment_metas();
  ASSERT_TRUE(metas.has_value());
  ASSERT_EQ(metas->size(), 1u);
  const Path store = metas->front().relative_path(SegmentComponent::Store);
  auto held = index->open_segment_reader(metas->front());
  ASSERT_TRUE(held.has_value());
  metas->clear();

  ASSERT_TRUE((*writer)->delete_query(AllQuery()));
  ASSERT_TRUE((*writer)->add_document(test::make_doc(2, "b", "kept")));
  ASSERT_TRUE((*writer)->commit());
  EXPECT_TRUE(*ram.exists(store)) << "a reader still holds the segment";

  held->reset();
  ASSERT_TRUE((*writer)->commit());
  EXPECT_FALSE(*ram.exists(store));
  for (const Path& p : ram.list_files()) {
    EXPECT_EQ(p.string().find(store.stem().string()), std::string::npos) << p;
  }
  EXPECT_EQ(test::alive_ids(*index), (std::vector<std::uint64_t>{2}));
}

}  // namespace
}  // namespace textrix
