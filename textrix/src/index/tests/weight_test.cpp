// The default per-segment loops of weights, run on real segment readers.
#include <gtest/gtest.h>

#include "textrix/src/index/index_writer.hpp"
#include "textrix/src/index/tests/index_fixture.hpp"
#include "textrix/src/query/all_query.hpp"
#include "textrix/src/query/boost_query.hpp"

namespace textrix {
namespace {

// One committed segment of `n` documents; the documents whose id is in `deleted` are deleted.
std::shared_ptr<SegmentReader> segment_of(std::uint64_t n, const std::vector<std::uint64_t>& deleted = {}) {
  auto index = Index::create(std::make_unique<RamDirectory>(), test::test_schema(), {});
  EXPECT_TRUE(index.has_value());
  auto writer = IndexWriter::create(*index, test::small_options(1), HeldLock());
  EXPECT_TRUE(writer.has_value());
  for (std::uint64_t i = 0; i < n; ++i) {
    // Documents to be deleted get their own term, so a single term query can remove them all
    // later.
    const bool gone = std::find(deleted.begin(), deleted.end(), i) != deleted.end();
    // EXPECT is used throughout because gtest's ASSERT macros need a function returning void, and
    // this one returns a reader.
    EXPECT_TRUE((*writer)->add_document(test::make_doc(i, "w", gone ? "gone" : "kept")));
  }
  EXPECT_TRUE((*writer)->commit());
  // The delete follows a first commit, so it hits documents already in a segment. The second
  // commit makes it visible to the readers opened below.
  if (!deleted.empty()) {
    EXPECT_TRUE((*writer)->delete_query(test::TermDocsQuery(1, "gone")));
    EXPECT_TRUE((*writer)->commit());
  }
  auto readers = test::open_readers(*index);
  EXPECT_EQ(readers.size(), 1u);
  return readers.front();
}

// Scores from a list, for the pruning loop.
class ListWeight final : public Weight {
 public:
  explicit ListWeight(std::vector<Score> scores) : scores_(std::move(scores)) {}
  // Ignores both the segment and the boost: the position in the list is the document id. Each
  // scorer gets its own copy of the list and starts from document 0.
  TextrixResult<ScorerPtr> scorer(const SegmentReader&, Score) const override {
    class S final : public Scorer {
     public:
      explicit S(std::vector<Score> s) : s_(std::move(s)) {}
      // The scorer already stands on document 0 when built, so a loop must read doc() before its
      // first advance(). With an empty list it reports TERMINATED at once.
      DocId advance() override { return ++pos_ < s_.size() ? static_cast<DocId>(pos_) : TERMINATED; }
      DocId doc() const override { return pos_ < s_.size() ? static_cast<DocId>(pos_) : TERMINATED; }
      std::uint32_t size_hint() const override { return static_cast<std::uint32_t>(s_.size()); }
      // Valid only while doc() is not TERMINATED, since the position is not checked here.
      Score score() override { return s_[pos_]; }

     private:
      std::vector<Score> s_;
      std::size_t pos_ = 0;
    };
    return ScorerPtr(std::make_unique<S>(scores_));
  }
  TextrixResult<Explanation> explain(const SegmentReader&, DocId doc) const override {
    return Explanation("list", scores_[doc]);
  }

 private:
  std::vector<Score> scores_;
};

TEST(WeightDefaultsTest, CountsSkipDeletedDocuments) {
  const auto plain = segment_of(10);
  const auto with_deletes = segment_of(10, {2, 7});
  const AllWeight all;
  EXPECT_EQ(*all.count(*plain), 10u);
  // Ten documents less the deleted 2 and 7 leave 8.
  EXPECT_EQ(*all.count(*with_deletes), 8u);
  const std::vector<std::shared_ptr<SegmentReader>> readers = {plain, with_deletes};
  // Query counts add up over the segments, 10 + 8 = 18. A boost changes scores but not which
  // documents match, so the boosted count is the same.
  EXPECT_EQ(*AllQuery().count(readers, test::test_schema()), 18u);
  EXPECT_EQ(*EmptyQuery().count(readers, test::test_schema()), 0u);
  EXPECT_EQ(*BoostQuery(std::make_unique<AllQuery>(), 3.0f).count(readers, test::test_schema()), 18u);
}

TEST(WeightDefaultsTest, NoScoreLoopHandsBlocksOf64ThenAShortOne) {
  struct Case {
    std::uint64_t docs;
    std::vector<std::size_t> blocks;
  };
  // The final block is handed over even when nothing is left for it: 64 documents give 64 and then
  // 0, 65 give 64 and 1, and 3 give one short block.
  for (const Case& c : {Case{64, {64, 0}}, Case{65, {64, 1}}, Case{3, {3}}}) {
    const auto reader = segment_of(c.docs);
    std::vector<std::size_t> blocks;
    ASSERT_TRUE(AllWeight().for_each_no_score(*reader,
                                              [&](std::span<const DocId> b) { blocks.push_back(b.size()); }));
    EXPECT_EQ(blocks, c.blocks) << c.docs;
  }
  const auto reader = segment_of(2);
  std::vector<std::size_t> empty;
  ASSERT_TRUE(
      EmptyWeight().for_each_no_score(*reader, [&](std::span<const DocId> b) { empty.push_back(b.size()); }));
  // A weight that matches nothing still makes one call, with an empty block, so callbacks must
  // accept a size of zero.
  EXPECT_EQ(empty, std::vector<std::size_t>{0});
}

TEST(WeightDefaultsTest, PruningOffersOnlyScoresAboveTheThreshold) {
  const auto reader = segment_of(4);
  std::vector<Score> offered;
  const ListWeight weight({1.0f, 3.0f, 2.0f, 5.0f});
  // The callback's return value becomes the new threshold. Starting at 2, score 1 is skipped, 3 is
  // offered and raises the threshold to 3, 2 is then skipped, and 5 is offered.
  ASSERT_TRUE(weight.for_each_pruning(*reader, 2.0f, [&](DocId, Score s) {
    offered.push_back(s);
    return s;
  }));
  EXPECT_EQ(offered, (std::vector<Score>{3.0f, 5.0f}));
  std::vector<std::pair<DocId, Score>> all;
  // The plain loop has no threshold, so all four documents arrive.
  ASSERT_TRUE(weight.for_each(*reader, [&](DocId d, Score s) { all.emplace_back(d, s); }));
  EXPECT_EQ(all.size(), 4u);
}

TEST(WeightDefaultsTest, ScorerAtAndExplanations) {
  const auto reader = segment_of(5);
  // The result pairs a seek outcome with the scorer, which is left standing on the requested
  // document.
  auto at = AllWeight().scorer_at(*reader, 1.0f, 3);
  ASSERT_TRUE(at.has_value());
  EXPECT_TRUE(at->first.found);
  EXPECT_EQ(at->second->doc(), 3u);
  auto all = AllWeight().explain(*reader, 4);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->description(), "AllQuery");
  EXPECT_EQ(all->value(), 1.0f);
  // Ids run from 0 to 4, so 5 is the first one past the end and gives an error instead of a zero
  // score.
  auto past = AllWeight().explain(*reader, 5);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().display(), "An invalid argument was passed: 'Document #(5) does not match'");

  auto boosted = AllQuery().weight(ScoringMode::disabled(test::test_schema()));
  ASSERT_TRUE(boosted.has_value());
  // The inner score 1.5 times the boost 2 gives 3, while the nested detail keeps the unboosted
  // 1.5. The list has one entry, so only document 0 can be explained.
  BoostWeight boost(std::make_unique<ListWeight>(std::vector<Score>{1.5f}), 2.0f);
  auto e = boost.explain(*reader, 0);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->description(), "Boost x2 of ...");
  EXPECT_EQ(e->value(), 3.0f);
  ASSERT_TRUE(e->details().has_value());
  EXPECT_EQ(e->details()->front().value(), 1.5f);
  auto scorer = boost.scorer(*reader, 1.0f);
  ASSERT_TRUE(scorer.has_value());
  auto boosted_all = AllWeight().scorer(*reader, 2.0f);
  ASSERT_TRUE(boosted_all.has_value());
  // Every document scores 1 before boosting, so the score equals the boost.
  EXPECT_EQ((*boosted_all)->score(), 2.0f);
  // A boost of 1 returns the AllScorer itself with no wrapper around it, which the cast can
  // detect.
  EXPECT_NE(dynamic_cast<AllScorer*>(AllWeight().scorer(*reader, 1.0f)->get()), nullptr);
}

}  // namespace
}  // namespace textrix
