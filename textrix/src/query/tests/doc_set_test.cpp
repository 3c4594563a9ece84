/*
 * Exercises cursors over sorted document ids, both through the default operations of DocSet and
 * through the bit set, all-documents and exclusion implementations. A minimal list scorer supplies
 * just the required operations, so seeking, filling and counting on it run the inherited code.
 * Cursors move forward only and are used up by draining or counting, so the order of calls within
 * a test matters and a new check often starts with a new cursor.
 */
#include "textrix/src/query/doc_set.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "textrix/src/query/all_query.hpp"
#include "textrix/src/query/bitset_doc_set.hpp"
#include "textrix/src/query/boost_query.hpp"
#include "textrix/src/query/exclude_scorer.hpp"

namespace textrix {
namespace {

// A scorer over a sorted list that supplies only the required operations, so every default of
// DocSet is exercised.
class ListScorer final : public Scorer {
 public:
  // The documents must be sorted and distinct. The scores are either left empty, which gives 1
  // everywhere, or match the documents one for one.
  explicit ListScorer(std::vector<DocId> docs, std::vector<Score> scores = {})
      : docs_(std::move(docs)), scores_(std::move(scores)) {}
  DocId advance() override {
    // The guard stops the position at the list's size, so advancing an exhausted cursor keeps
    // answering TERMINATED.
    if (pos_ < docs_.size()) ++pos_;
    return doc();
  }
  DocId doc() const override { return pos_ < docs_.size() ? docs_[pos_] : TERMINATED; }
  std::uint32_t size_hint() const override { return static_cast<std::uint32_t>(docs_.size()); }
  // With a score list this is valid only while the cursor stands on a document; at the end the
  // index would be out of bounds.
  Score score() override { return scores_.empty() ? 1.0f : scores_[pos_]; }

 private:
  std::vector<DocId> docs_;
  std::vector<Score> scores_;
  std::size_t pos_ = 0;
};

// Half-open: `from` is included and `to` is not, so range(100, 170) holds 70 documents.
std::vector<DocId> range(DocId from, DocId to) {
  std::vector<DocId> out;
  for (DocId d = from; d < to; ++d) out.push_back(d);
  return out;
}

// Starts from the document the cursor already stands on, because a new cursor is positioned on its
// first match before any advance. The set is left at TERMINATED.
std::vector<DocId> drain(DocSet& set) {
  std::vector<DocId> out;
  for (DocId d = set.doc(); d != TERMINATED; d = set.advance()) out.push_back(d);
  return out;
}

BitSet bits_of(std::uint32_t max_value, const std::vector<DocId>& members) {
  BitSet b = BitSet::empty_up_to(max_value);
  for (DocId d : members) b.insert(d);
  return b;
}

// Starts with every document alive and clears the deleted ones.
AliveBitSet alive_except(std::uint32_t max_doc, const std::vector<DocId>& deleted) {
  BitSet b = BitSet::full_up_to(max_doc);
  for (DocId d : deleted) b.remove(d);
  return AliveBitSet::from_bit_set(b);
}

TEST(DocSetDefaultsTest, EmptyCursorAnswersTerminatedEverywhere) {
  ListScorer empty({});
  DocBuffer buffer{};
  BitBlock block{};
  EXPECT_EQ(empty.fill_buffer(buffer), 0u);
  EXPECT_EQ(empty.fill_bitset_block(0, block), TERMINATED);
  EXPECT_EQ(block, BitBlock{});
  EXPECT_EQ(empty.seek(5), TERMINATED);
  EXPECT_EQ(empty.count_including_deleted(), 0u);
  EXPECT_EQ(empty.count(alive_except(4, {})), 0u);
}

TEST(DocSetDefaultsTest, SeekExactKeepsTheLowerBoundContract) {
  ListScorer s({3, 5, 9});
  // All probes share one cursor, so their order counts. Asking for TERMINATED first does not use
  // it up, as the hit on 3 shows. The later probe for 1 lies behind the cursor and reports the
  // current document, 3, as its bound.
  EXPECT_EQ(s.seek_exact(TERMINATED), SeekExactResult::miss(TERMINATED));
  EXPECT_EQ(s.seek_exact(3), SeekExactResult::hit());
  EXPECT_EQ(s.seek_exact(1), SeekExactResult::miss(3));
  EXPECT_EQ(s.seek_exact(5), SeekExactResult::hit());
  EXPECT_EQ(s.seek_exact(6), SeekExactResult::miss(9));
  EXPECT_EQ(s.doc(), 9u);
}

TEST(DocSetDefaultsTest, FillBufferHandsOutEveryDocumentOnce) {
  struct Case {
    DocId count;
    std::vector<std::size_t> fills;
  };
  // A count that fills the buffer exactly still needs one more call, returning 0, to show the end:
  // 64 documents give 64 then 0, and 65 give 64, 1, 0.
  for (const Case& c : {Case{64, {64, 0}}, Case{65, {64, 1, 0}}, Case{3, {3, 0}}}) {
    ListScorer s(range(0, c.count));
    DocBuffer buffer{};
    std::vector<DocId> seen;
    for (std::size_t expect : c.fills) {
      const std::size_t n = s.fill_buffer(buffer);
      EXPECT_EQ(n, expect) << c.count;
      seen.insert(seen.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    }
    EXPECT_EQ(seen, range(0, c.count));
  }
}

TEST(DocSetDefaultsTest, FillBitsetBlockSetsOnlyTheWindow) {
  ListScorer s({5, 1030, 2100});
  BitBlock block{};
  // The window starts at 1024, so 5 is skipped and 1030 becomes bit 1030 - 1024 = 6 of the first
  // word. 2100 lies past the window and is returned as the next document.
  EXPECT_EQ(s.fill_bitset_block(1024, block), 2100u);
  BitBlock expected{};
  expected[0] = std::uint64_t{1} << 6;
  EXPECT_EQ(block, expected);
}

TEST(DocSetDefaultsTest, CountsWithAndWithoutDeletes) {
  ListScorer a(range(0, 10));
  // Ten documents less the deleted 2 and 7 leave 8. Counting runs the cursor to its end, which is
  // why the second count uses a new one.
  EXPECT_EQ(a.count(alive_except(10, {2, 7})), 8u);
  EXPECT_EQ(a.doc(), TERMINATED);
  ListScorer b(range(0, 10));
  EXPECT_EQ(b.count_including_deleted(), 10u);
}

TEST(BitSetDocSetTest, WalksSeeksAndFillsByWord) {
  // The members fall into 64-bit words 0, 1, 1 and 3, leaving word 2 empty, so walking has to step
  // over a word without bits.
  const std::vector<DocId> members = {3, 64, 65, 200};
  BitSetDocSet walk(bits_of(256, members));
  EXPECT_EQ(walk.size_hint(), 4u);
  EXPECT_EQ(drain(walk), members);

  struct SeekCase {
    std::vector<DocId> targets;
    std::vector<DocId> expect;
  };
  // Each case gets its own cursor, while targets within a case share one. Seeking 66 leaves word 1
  // and skips to 200; seeking 2 stays on 3; repeating 64 does not move.
  for (const SeekCase& c : {SeekCase{{66}, {200}}, SeekCase{{65}, {65}}, SeekCase{{256}, {TERMINATED}},
                            SeekCase{{2}, {3}}, SeekCase{{64, 64, 201}, {64, 64, TERMINATED}}}) {
    BitSetDocSet s(bits_of(256, members));
    for (std::size_t i = 0; i < c.targets.size(); ++i) EXPECT_EQ(s.seek(c.targets[i]), c.expect[i]);
  }
  BitSetDocSet exact(bits_of(256, members));
  EXPECT_EQ(exact.seek_exact(64), SeekExactResult::hit());
  EXPECT_EQ(exact.seek_exact(66), SeekExactResult::miss(200));

  BitSetDocSet seventy(bits_of(1000, range(100, 170)));
  DocBuffer buffer{};
  EXPECT_EQ(seventy.fill_buffer(buffer), 64u);
  // The first fill hands out 100 to 163 and stops on 164, leaving 6 of the 70 members.
  EXPECT_EQ(seventy.doc(), 164u);
  EXPECT_EQ(seventy.fill_buffer(buffer), 6u);
  EXPECT_EQ(seventy.doc(), TERMINATED);
  EXPECT_EQ(seventy.fill_buffer(buffer), 0u);

  EXPECT_EQ(BitSetDocSet(BitSet::empty_up_to(0)).doc(), TERMINATED);
  // No member in any of several words must end the search at construction, not just a set of size
  // zero.
  EXPECT_EQ(BitSetDocSet(BitSet::empty_up_to(300)).doc(), TERMINATED);
}

TEST(AllScorerTest, FillsWholeBlocksAndEndsExactly) {
  struct Case {
    std::uint32_t max_doc;
    std::vector<std::size_t> fills;
  };
  for (const Case& c : {Case{0, {0}}, Case{64, {64, 0}}, Case{65, {64, 1, 0}}, Case{130, {64, 64, 2, 0}}}) {
    AllScorer s(c.max_doc);
    DocBuffer buffer{};
    for (std::size_t expect : c.fills) EXPECT_EQ(s.fill_buffer(buffer), expect) << c.max_doc;
    EXPECT_EQ(s.doc(), TERMINATED);
  }
  AllScorer s(10);
  EXPECT_EQ(s.seek(4), 4u);
  // A target behind the cursor leaves it where it is, and a target equal to the document count
  // ends it.
  EXPECT_EQ(s.seek(2), 4u);
  EXPECT_EQ(s.seek(10), TERMINATED);
  BoostScorer boosted(std::make_unique<AllScorer>(3), 2.0f);
  EXPECT_EQ(boosted.score(), 2.0f);
}

TEST(ExcludeScorerTest, SkipsExcludedDocumentsFromConstructionOn) {
  std::vector<ScorerPtr> ex;
  ex.push_back(std::make_unique<ListScorer>(std::vector<DocId>{1, 3}));
  ExcludeScorer s(std::make_unique<ListScorer>(std::vector<DocId>{1, 2, 3, 4}), std::move(ex));
  // Draining reads the current document first, so the excluded 1 must already have been skipped by
  // the constructor. 4 is kept although the exclusion list ended at 3.
  EXPECT_EQ(drain(s), (std::vector<DocId>{2, 4}));

  std::vector<ScorerPtr> all;
  all.push_back(std::make_unique<ListScorer>(range(0, 5)));
  ExcludeScorer none(std::make_unique<ListScorer>(range(1, 4)), std::move(all));
  // When each candidate is excluded, the scorer is at its end as soon as it is built.
  EXPECT_EQ(none.doc(), TERMINATED);

  ExcludeScorer keep(std::make_unique<ListScorer>(range(0, 3)), {});
  EXPECT_EQ(drain(keep), range(0, 3));
}

TEST(BoostQueryTest, DebugFormAndScoreText) {
  BoostQuery q(std::make_unique<AllQuery>(), 2.0f);
  // A whole-number boost prints without a decimal part, as 2, while 1.5 keeps its fraction.
  EXPECT_EQ(q.debug(), "Boost(query=AllQuery, boost=2)");
  EXPECT_EQ(format_score(1.5f), "1.5");
  EXPECT_EQ(q.box_clone()->debug(), q.debug());
}

}  // namespace
}  // namespace textrix
