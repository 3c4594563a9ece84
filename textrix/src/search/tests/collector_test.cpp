// The top-score heap and merge, the document-set collector and the executor.
#include "textrix/src/search/collector.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include "textrix/src/search/doc_set_collector.hpp"
#include "textrix/src/search/executor.hpp"
#include "textrix/src/search/tests/search_fixture.hpp"
#include "textrix/src/search/top_docs_collector.hpp"

namespace textrix {
namespace {

// Pushes each case into a heap and compares the surviving ids. In the last case, limit 2,
// documents 8, 9 and 1 tie at 1.0: 9 loses as the highest id, and 4 is out on its score of 0.5.
TEST(TopScoreHeapTest, KeepsTheBestAndTheLowerIdsAmongTies) {
  struct Case {
    std::size_t limit;
    std::vector<std::pair<DocId, Score>> pushes;
    std::vector<DocId> kept;
  };
  const Case cases[] = {
      {1, {{5, 2.0f}, {3, 2.0f}, {9, 3.0f}}, {9}},
      {2, {{4, 1.0f}, {2, 1.0f}, {7, 1.0f}}, {2, 4}},
      {3, {{0, 1.0f}, {1, 3.0f}, {2, 2.0f}, {3, 5.0f}}, {1, 2, 3}},
      // Offered out of document order: a tie still goes to the lower document.
      {1, {{5, 2.0f}, {3, 2.0f}}, {3}},
      {2, {{8, 1.0f}, {9, 1.0f}, {1, 1.0f}, {4, 0.5f}}, {1, 8}},
  };
  for (const Case& c : cases) {
    TopScoreHeap heap(c.limit, 100);
    for (const auto& [d, s] : c.pushes) heap.push(d, s);
    std::vector<DocId> kept;
    for (const auto& [s, d] : heap.entries()) kept.push_back(d);
    // The entries are compared as a set, so `kept` lists ids in ascending order and not by rank:
    // the third case expects 1, 2, 3 although document 3 scores best.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, c.kept);
  }
  // With one of three places taken, any score can still enter, so a threshold at this point would
  // prune valid hits.
  TopScoreHeap partial(3, 3);
  partial.push(1, 1.0f);
  EXPECT_FALSE(partial.threshold().has_value());
}

// Builds one segment's partial result. The input pairs are document then score, the reverse of
// `ScoredAddress`.
std::vector<ScoredAddress> seg(std::uint32_t ord, std::vector<std::pair<DocId, Score>> hits) {
  std::vector<ScoredAddress> out;
  for (const auto& [d, s] : hits) out.emplace_back(s, DocAddress{ord, d});
  return out;
}

TEST(TopDocsCollectorTest, MergeOrderOffsetAndLimitErrors) {
  auto zero = TopDocsCollector::with_limit(0);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().text(), "Limit must be greater than 0");

  const TopDocsCollector three = *TopDocsCollector::with_limit(3);
  auto merged = three.merge_results({seg(0, {{0, 1.0f}, {1, 3.0f}, {2, 2.0f}, {3, 5.0f}})});
  ASSERT_TRUE(merged.has_value());
  ASSERT_EQ(merged->size(), 3u);
  EXPECT_EQ((*merged)[0], (ScoredAddress{5.0f, {0, 3}}));
  EXPECT_EQ((*merged)[1], (ScoredAddress{3.0f, {0, 1}}));
  EXPECT_EQ((*merged)[2], (ScoredAddress{2.0f, {0, 2}}));

  const TopDocsCollector one = *TopDocsCollector::with_limit(1);
  // Equal scores across segments are ordered by segment ordinal first, so document 4 of segment 0
  // wins over document 0 of segment 1.
  auto tie = one.merge_results({seg(0, {{4, 1.0f}}), seg(1, {{0, 1.0f}})});
  EXPECT_EQ(tie->front().second, (DocAddress{0, 4}));

  // The offset skips ranked hits before the limit counts: from 4, 3, 2, 1 the first is dropped and
  // 3 and 2 make the page.
  const TopDocsCollector paged = TopDocsCollector::with_limit(2)->and_offset(1);
  auto page = paged.merge_results({seg(0, {{0, 4.0f}, {1, 3.0f}, {2, 2.0f}, {3, 1.0f}})});
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].first, 3.0f);
  EXPECT_EQ((*page)[1].first, 2.0f);
  // An offset that reaches past the last hit gives an empty page, not an error.
  EXPECT_TRUE(paged.merge_results({seg(0, {{0, 4.0f}})})->empty());
}

// Once the merge has cut its buffer, an entry with the cut's score but a lower address still
// belongs before the entry that was cut.
TEST(TopDocsCollectorTest, MergeComparesThresholdTiesByAddress) {
  const TopDocsCollector one = *TopDocsCollector::with_limit(1);
  // Three entries fill the buffer of 2 and force a cut at score 1.0 (address {1, 5}).
  auto merged =
      one.merge_results({seg(1, {{5, 1.0f}, {6, 1.0f}, {7, 1.0f}}), seg(2, {}), seg(0, {{3, 1.0f}})});
  ASSERT_TRUE(merged.has_value());
  ASSERT_EQ(merged->size(), 1u);
  EXPECT_EQ(merged->front().second, (DocAddress{0, 3}));
}

TEST(TopDocsCollectorTest, HugeLimitsReserveOnlyWhatExists) {
  const Index index = test::small_index({"apple", "apple pear", "pear"});
  const Searcher s = test::manual_reader(index).searcher();
  // Limit and offset together exceed the range of `std::size_t`, so a plain sum of the two would
  // wrap around.
  const auto huge = TopDocsCollector::with_limit(std::numeric_limits<std::size_t>::max() / 2)
                        ->and_offset(std::numeric_limits<std::size_t>::max());
  // Room for a trillion entries would take terabytes, so this search succeeds only if the buffer
  // is not sized by the limit alone.
  auto hits =
      search(s, *test::term_query("apple"), TopDocsCollector::with_limit(1'000'000'000'000)->and_offset(0));
  ASSERT_TRUE(hits.has_value());
  EXPECT_EQ(hits->size(), 2u);
  auto skipped = search(s, *test::term_query("apple"), huge);
  ASSERT_TRUE(skipped.has_value());
  EXPECT_TRUE(skipped->empty());
}

// The deleted document 0 holds the term three times and would compete for first place. With a
// limit of 1, dropping it only after the cut could leave no hit at all, so the test needs deletes
// applied before ranking.
TEST(TopDocsCollectorTest, DeletedDocumentsNeverRank) {
  const Index index = test::small_index({"apple apple apple", "apple", "apple x y z"}, {0});
  const Searcher s = test::manual_reader(index).searcher();
  auto hits = search(s, *test::term_query("apple"), *TopDocsCollector::with_limit(1));
  ASSERT_TRUE(hits.has_value());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(hits->front().second, (DocAddress{0, 1}));
}

// The second commit adds a second segment, and document ids start again at 0 in it. The two
// matches therefore share document id 0 and differ only by ordinal.
TEST(DocSetCollectorTest, SegmentsDeletesAndDebugForm) {
  Index index = test::small_index({"apple", "pear"}, {});
  {
    auto writer = IndexWriter::create(index, test::small_options(1), HeldLock());
    ASSERT_TRUE((*writer)->add_document(test::make_doc(7, "apple", "t")));
    ASSERT_TRUE((*writer)->commit());
  }
  const Searcher s = test::manual_reader(index).searcher();
  // The expected addresses below hold only while the two commits stay separate segments.
  ASSERT_EQ(s.segment_readers().size(), 2u);
  auto set = search(s, *test::term_query("apple"), DocSetCollector{});
  ASSERT_TRUE(set.has_value());
  // Each set hashes with its own key: compare the members in order.
  const std::set<DocAddress> members(set->begin(), set->end());
  EXPECT_EQ(members, (std::set<DocAddress>{{0, 0}, {1, 0}}));
  EXPECT_TRUE(search(s, *test::term_query("zzz"), DocSetCollector{})->empty());
  EXPECT_EQ(doc_address_debug({1, 2}), "DocAddress { segment_ord: 1, doc_id: 2 }");
}

// Covers both executor forms: the single thread must run tasks in order and stop at an error, and
// the pool must return results in task order and run its tasks on named threads.
TEST(ExecutorTest, OrderErrorsAndThreadNames) {
  const Executor single = Executor::single_thread();
  std::vector<std::size_t> seen;
  auto failed = single.map<int>(
      [&](std::size_t i) -> TextrixResult<int> {
        seen.push_back(i);
        if (i == 1) return fail(TextrixError::invalid_argument("second"));
        return static_cast<int>(i);
      },
      5);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "second");
  // Task 1 fails, so tasks 2 to 4 are never called.
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1}));
  // Zero tasks is a success with an empty result.
  EXPECT_TRUE(single.map<int>([](std::size_t) -> TextrixResult<int> { return 0; }, 0)->empty());

  auto pool = Executor::multi_thread(3, "textrix-warm-");
  ASSERT_TRUE(pool.has_value());
  std::mutex mu;
  std::set<std::string> names;
  auto ordered = pool->map<std::size_t>(
      [&](std::size_t i) -> TextrixResult<std::size_t> {
        // Linux thread names hold at most 15 characters and a terminating null. The prefix takes
        // 13, which leaves two for whatever follows it.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        // Tasks run on several pool threads at once, so the shared set of names needs the lock.
        std::lock_guard lock(mu);
        names.insert(name);
        return i * 10;
      },
      40);
  ASSERT_TRUE(ordered.has_value());
  // Each result sits at its task's index, whichever thread finished first.
  for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ((*ordered)[i], i * 10);
  // `rfind` from position 0 tests for a prefix. A task run on the calling thread would add a name
  // without it and fail here.
  for (const auto& n : names) EXPECT_EQ(n.rfind("textrix-warm-", 0), 0u) << n;
  // Only task 3 fails, so the reported error does not depend on scheduling. Which other tasks ran
  // is left unchecked, since the pool may have started them already.
  auto pool_failed = pool->map<int>(
      [](std::size_t i) -> TextrixResult<int> {
        if (i == 3) return fail(TextrixError::invalid_argument("fourth"));
        return 1;
      },
      6);
  ASSERT_FALSE(pool_failed.has_value());
  EXPECT_EQ(pool_failed.error().text(), "fourth");
}

}  // namespace
}  // namespace textrix
