// The term weight's choices per segment (postings, all documents, nothing), its counts, loops and
// explanations, and the boolean weight's explanation, on real segments.
#include <gtest/gtest.h>

#include "textrix/src/query/boolean_query.hpp"
#include "textrix/src/query/tests/cursor_laws.hpp"
#include "textrix/src/search/collector.hpp"
#include "textrix/src/search/doc_set_collector.hpp"
#include "textrix/src/search/tests/search_fixture.hpp"
#include "textrix/src/search/top_docs_collector.hpp"

namespace textrix {
namespace {

// Checks term and boolean weights on small indexes whose matching documents can be worked out by
// hand. Most tests write the bodies, open a searcher, build a weight with scoring enabled or
// disabled, and then ask it for a scorer, a count or an explanation. The scoring mode matters
// throughout: it decides which scorer is chosen, whether pruning is allowed and whether a field
// held only as a column can answer. The last test compares block maxima, recorded while writing,
// with scores computed under the average length of the whole index.
struct TermSetup {
  Index index;
  Searcher searcher;
  // Refers into the searcher, so the setup must outlive the reference. Taking segment 0 is enough
  // because small_index writes its documents in a single commit.
  const SegmentReader& segment() const { return *searcher.segment_readers()[0]; }
};

// Ten documents all holding "apple", two of them deleted, and "pear" in the even ones.
TermSetup every_doc_apple(bool with_deletes) {
  std::vector<std::string> bodies;
  for (int i = 0; i < 10; ++i) bodies.push_back(i % 2 == 0 ? "apple pear" : "apple");
  Index index = test::small_index(
      bodies, with_deletes ? std::vector<std::uint64_t>{3, 4} : std::vector<std::uint64_t>{});
  // The reader is a temporary and ends with this statement, while the searcher is kept and used on
  // its own.
  Searcher s = test::manual_reader(index).searcher();
  return {index, s};
}

TEST(TermWeightTest, ScorerChoiceCountsAndPruning) {
  const TermSetup t = every_doc_apple(true);
  const TermQuery apple(test::body_term("apple"), RecordOption::WithFreqs);
  auto plain = apple.specialized_weight(ScoringMode::disabled(t.searcher.schema()));
  ASSERT_TRUE(plain.has_value());
  auto chosen = (*plain)->specialized_scorer(t.segment(), 1.0f);
  ASSERT_TRUE(chosen.has_value());
  // The term is in every document and no score is wanted, so the postings need not be read.
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<AllScorer>>(*chosen));
  // Ten documents less the deleted 3 and 4: count leaves deletions out, though the scorer chosen
  // above stands for all documents.
  EXPECT_EQ(*(*plain)->count(t.segment()), 8u);
  auto pruning = (*plain)->for_each_pruning(t.segment(), 0.0f, [](DocId, Score s) { return s; });
  ASSERT_FALSE(pruning.has_value());
  EXPECT_EQ(pruning.error().text(), "for each pruning should only be called if scoring is enabled");

  auto scored = apple.specialized_weight(ScoringMode::enabled(t.searcher.schema(), t.searcher, &t.searcher));
  ASSERT_TRUE(scored.has_value());
  auto term = (*scored)->specialized_scorer(t.segment(), 1.0f);
  // The same term now needs its postings, because a score depends on the frequency in each
  // document.
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<TermScorer>>(*term));
  std::vector<DocId> offered;
  // The callback returns the new threshold. Keeping it at -1, below any score here, means that
  // nothing may be pruned and all ten documents must arrive.
  ASSERT_TRUE((*scored)->for_each_pruning(t.segment(), -1.0f, [&](DocId d, Score) {
    offered.push_back(d);
    return -1.0f;
  }));
  EXPECT_EQ(offered.size(), 10u);  // deleted documents are the collector's business

  // Without deletes the count comes from the dictionary.
  const TermSetup clean = every_doc_apple(false);
  auto w = apple.weight(ScoringMode::disabled(clean.searcher.schema()));
  EXPECT_EQ(*(*w)->count(clean.segment()), 10u);
  EXPECT_EQ(*clean.searcher.count(apple), 10u);
}

TEST(TermWeightTest, AbsentTermsAndExplanations) {
  const TermSetup t = every_doc_apple(false);
  const Searcher& s = t.searcher;
  // A term that is not in the dictionary still gives a valid weight: it counts 0, calls back for
  // no document and explains none.
  const TermQuery absent(test::body_term("zzz"), RecordOption::WithFreqs);
  auto w = absent.weight(ScoringMode::enabled(s.schema(), s, &s));
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(*(*w)->count(t.segment()), 0u);
  bool called = false;
  ASSERT_TRUE((*w)->for_each(t.segment(), [&](DocId, Score) { called = true; }));
  EXPECT_FALSE(called);
  EXPECT_EQ((*w)->explain(t.segment(), 7).error().text(), "Document #(7) does not match");

  const TermQuery pear(test::body_term("pear"), RecordOption::WithFreqs);
  // Document 2 is even and so holds "pear"; document 1 below does not.
  auto e = s.explain(pear, DocAddress{0, 2});
  ASSERT_TRUE(e.has_value()) << e.error().display();
  EXPECT_EQ(e->description(), "TermQuery, product of...");
  ASSERT_TRUE(e->context().has_value());
  EXPECT_EQ(e->context()->front(), "Term=" + display_term(test::body_term("pear")));
  EXPECT_EQ(s.explain(pear, DocAddress{0, 1}).error().text(), "Document #(1) does not match");
  // There is only segment 0, so an address in segment 5 must come back as an error instead of
  // being used as an index.
  EXPECT_EQ(s.explain(pear, DocAddress{5, 1}).error().kind(), TextrixError::Kind::InvalidArgument);
  EXPECT_EQ(pear.debug(), "TermQuery(" + display_term(test::body_term("pear")) + ")");
  int reported = 0;
  // The flag says whether positions are needed; a query with frequencies only reports false.
  pear.query_terms([&](const Term&, bool positions) {
    EXPECT_FALSE(positions);
    ++reported;
  });
  EXPECT_EQ(reported, 1);
}

// Fields kept only as fast columns (a number, an address, a raw text): without scores a term is
// answered from the column as the one-value range, and agrees with a scan of the stored values;
// with scores it is refused, as a column has no statistics to score with.
TEST(TermWeightTest, FastOnlyFieldsAnswerFromTheirColumn) {
  SchemaBuilder b;
  NumericOptions stored_id;
  // The id is stored but neither indexed nor fast. It serves to trace a hit back to the number it
  // was built from.
  stored_id.stored = true;
  const Field id = b.add_field(FieldEntry::new_u64("id", stored_id));
  NumericOptions fast_only;
  fast_only.fast = true;
  const Field size = b.add_field(FieldEntry::new_u64("size", fast_only));
  IpAddrOptions ip_fast;
  ip_fast.fast = true;
  const Field addr = b.add_field(FieldEntry::new_unchecked("addr", FieldType::ip_addr(ip_fast)));
  TextOptions raw;
  raw.fast.tokenizer = "raw";
  const Field kind = b.add_field(FieldEntry::new_text("kind", raw));
  const Schema schema = std::move(b).build();
  auto index = Index::create(std::make_unique<RamDirectory>(), schema, {});
  ASSERT_TRUE(index.has_value());
  // Builds an IPv4-mapped IPv6 value: bytes 10 and 11 are 0xFF and the last four hold the IPv4
  // part, in which only the final byte varies.
  auto ip = [](std::uint8_t last) {
    Ipv6Octets o{};
    o[10] = o[11] = 0xFF;
    o[12] = 10;
    o[15] = last;
    return o;
  };
  {
    auto writer = IndexWriter::create(*index, test::small_options(1), HeldLock());
    ASSERT_TRUE(writer.has_value());
    for (std::uint64_t i = 0; i < 300; ++i) {
      DefaultDocument d;
      ASSERT_TRUE(d.add_field_value(id, OwnedValue(i)));
      ASSERT_TRUE(d.add_field_value(size, OwnedValue(i % 7)));
      // Two documents in three have no address, so the column must tell an absent value from a
      // present one.
      if (i % 3 == 0) {
        ASSERT_TRUE(d.add_field_value(addr, OwnedValue(ip(static_cast<std::uint8_t>(i % 5)))));
      }
      ASSERT_TRUE(d.add_field_value(kind, OwnedValue(std::string(i % 2 ? "odd" : "even"))));
      ASSERT_TRUE((*writer)->add_document(std::move(d)));
      // Splits the documents into 151 and 149, so the columns are read from more than one segment.
      if (i == 150) {
        ASSERT_TRUE((*writer)->commit());
      }
    }
    ASSERT_TRUE((*writer)->commit());
  }
  const Searcher searcher = test::manual_reader(*index).searcher();
  // Among 300 documents the predicates hold for 43, 20, 150 and 0. The address case needs i % 15
  // == 9, as in 9, 24 and 39; size 9 never occurs because i % 7 is at most 6.
  const struct {
    Term term;
    std::function<bool(std::uint64_t)> holds;
  } cases[] = {
      {Term::from_u64(size, 3), [](std::uint64_t i) { return i % 7 == 3; }},
      {Term::from_ip(addr, ip(4)), [](std::uint64_t i) { return i % 3 == 0 && i % 5 == 4; }},
      {Term::from_text(kind, "odd"), [](std::uint64_t i) { return i % 2 == 1; }},
      {Term::from_u64(size, 9), [](std::uint64_t) { return false; }},
  };
  for (const auto& c : cases) {
    const TermQuery query(c.term, RecordOption::Basic);
    auto found = search(searcher, query, DocSetCollector());
    ASSERT_TRUE(found.has_value()) << found.error().display();
    std::size_t expected = 0;
    for (std::uint64_t i = 0; i < 300; ++i) expected += c.holds(i) ? 1 : 0;
    // Equal counts, together with the check below that each hit satisfies the predicate, prove
    // that the two sets are the same.
    EXPECT_EQ(found->size(), expected) << display_term(c.term);
    for (const DocAddress& a : *found) {
      auto doc = searcher.doc(a);
      ASSERT_TRUE(doc.has_value());
      EXPECT_TRUE(c.holds(doc->get_first(id)->as_u64())) << display_term(c.term);
    }
  }
  auto refused = TermQuery(Term::from_u64(size, 3), RecordOption::Basic)
                     .weight(ScoringMode::enabled(searcher.schema(), searcher, &searcher));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "Field size is not indexed.");
}

TEST(TermWeightTest, TermScorersKeepTheCursorLaws) {
  std::vector<std::string> bodies;
  std::vector<DocId> expected;
  for (int i = 0; i < 1000; ++i) {
    // 7919 leaves 4 modulo 5, so this holds when i % 5 is 0 or 4: 400 of the 1000 documents,
    // enough for a full block of 256 postings and a partial one.
    const bool has = (i * 7919) % 5 < 2;
    bodies.push_back(has ? "fig kiwi" : "kiwi");
    if (has) expected.push_back(static_cast<DocId>(i));
  }
  const Index index = test::small_index(bodies);
  const Searcher s = test::manual_reader(index).searcher();
  const TermQuery fig(test::body_term("fig"), RecordOption::WithFreqs);
  auto w = fig.weight(ScoringMode::enabled(s.schema(), s, &s));
  ASSERT_TRUE(w.has_value());
  // The lambda makes a new scorer at each call, since a cursor moves only forward and cannot be
  // rewound for the next check.
  test::check_cursor_laws([&] { return *(*w)->scorer(*s.segment_readers()[0], 1.0f); }, expected);
  // The writer recorded each full block's best document: the first block's bound is that block's
  // best score, below the term's maximum and at least every score in the block.
  auto first = *(*w)->scorer(*s.segment_readers()[0], 1.0f);
  auto* term = dynamic_cast<TermScorer*>(first.get());
  ASSERT_NE(term, nullptr);
  // Must be read before the loop advances, as the bound belongs to the block the scorer stands on.
  const Score bound = term->block_max_score();
  EXPECT_LT(bound, term->max_score());
  Score best = 0.0f;
  // Takes the score before advancing and so covers exactly the first 256 postings. The bound can
  // be compared for equality because the only segment has the same average length as the search.
  for (int i = 0; i < 256; ++i, term->advance()) best = std::max(best, term->score());
  EXPECT_EQ(bound, best);
  // Intersections and unions of real term scorers keep them too.
  const TermQuery kiwi(test::body_term("kiwi"), RecordOption::WithFreqs);
  // "kiwi" is in every document, so the intersection matches the same documents as "fig" alone and
  // `expected` serves again.
  std::vector<QueryPtr> both;
  both.push_back(fig.box_clone());
  both.push_back(kiwi.box_clone());
  auto bw = BooleanQuery::intersection_of(std::move(both)).weight(ScoringMode::enabled(s.schema(), s, &s));
  test::check_cursor_laws([&] { return *(*bw)->scorer(*s.segment_readers()[0], 1.0f); }, expected);
}

TEST(BooleanWeightTest, ExplanationListsMatchingClauses) {
  // Document 0 meets the required and the optional clause, document 1 only the required one, and
  // document 2 lacks "apple" and holds the excluded "plum".
  const Index index = test::small_index({"apple pear", "apple", "pear plum"});
  const Searcher s = test::manual_reader(index).searcher();
  std::vector<BooleanQuery::Clause> clauses;
  clauses.emplace_back(ClauseKind::Must, test::term_query("apple"));
  clauses.emplace_back(ClauseKind::Should, test::term_query("pear"));
  clauses.emplace_back(ClauseKind::MustNot, test::term_query("plum"));
  const BooleanQuery q(std::move(clauses));
  auto both = s.explain(q, {0, 0});
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->description(), "BooleanClause. sum of ...");
  // Two details for three clauses: an excluded clause adds nothing to the sum.
  EXPECT_EQ(both->details()->size(), 2u);
  auto must_only = s.explain(q, {0, 1});
  ASSERT_TRUE(must_only.has_value());
  EXPECT_EQ(must_only->details()->size(), 1u);
  EXPECT_EQ(s.explain(q, {0, 2}).error().text(), "Document #(2) does not match");
  auto plain = q.weight(ScoringMode::disabled(s.schema()));
  // Without scoring a match is still explained, but there are no partial scores to list as
  // details.
  auto e = (*plain)->explain(*s.segment_readers()[0], 0);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->description(), "BooleanQuery with no scoring");
  EXPECT_FALSE(e->details().has_value());
}

}  // namespace
}  // namespace textrix

namespace textrix {
namespace {

// Block maxima are recorded under each segment's own average length. A block whose best document
// under that average (a one-word document) is not its best under the search's larger average (a
// long document with many occurrences) must still not be skipped once the first block has set
// the threshold.
TEST(TermWeightTest, BlockMaximaHoldWhenTheSearchAverageIsLarger) {
  Index index = *Index::create(std::make_unique<RamDirectory>(), test::test_schema(), {});
  auto writer = IndexWriter::create(index, test::small_options(1), HeldLock());
  ASSERT_TRUE(writer.has_value());
  // Eight "t" among 40 words. The segment average is 295 / 256, about 1.15, so tf / (tf + k) is
  // about 0.20 here against 0.48 for a one-word document, and the one-word document is recorded as
  // the block's best.
  std::string heavy = "t t t t t t t t";
  for (int i = 0; i < 32; ++i) heavy += " x";
  for (std::uint64_t i = 0; i < 256; ++i)
    ASSERT_TRUE((*writer)->add_document(test::make_doc(i, i == 200 ? heavy : "t", "a")));
  // Committed apart from the filler, so that the block maxima are recorded under this segment's
  // short average.
  ASSERT_TRUE((*writer)->commit());
  // A thousand documents of 60 words without "t" raise the search average to about 48. The
  // one-word documents then reach about 0.76 and document 200 about 0.88, which reverses their
  // order.
  std::string filler = "x";
  for (int i = 0; i < 59; ++i) filler += " x";
  for (std::uint64_t i = 0; i < 1000; ++i)
    ASSERT_TRUE((*writer)->add_document(test::make_doc(1000 + i, filler, "b")));
  ASSERT_TRUE((*writer)->commit());
  const Searcher s = test::manual_reader(index).searcher();
  // With a limit of 1 the first hit already sets the threshold. A bound taken from the recorded
  // one-word document would not exceed it, and document 200 would be skipped.
  auto top = search(s, *test::term_query("t"), *TopDocsCollector::with_limit(1));
  ASSERT_TRUE(top.has_value());
  ASSERT_EQ(top->size(), 1u);
  EXPECT_EQ(test::stored_id(s, top->front().second), 200u);
}

}  // namespace
}  // namespace textrix
