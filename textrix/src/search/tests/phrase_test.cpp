// Phrase positions on real postings: exact phrases with repeated terms, the two-term slop walk,
// the carrying walk of three terms, slops of 256 and more, and the weight's errors and explanation.
#include <gtest/gtest.h>

#include "textrix/src/query/phrase_query.hpp"
#include "textrix/src/query/tests/cursor_laws.hpp"
#include "textrix/src/search/collector.hpp"
#include "textrix/src/search/doc_set_collector.hpp"
#include "textrix/src/search/index_reader.hpp"
#include "textrix/src/search/tests/search_fixture.hpp"
#include "textrix/src/search/top_docs_collector.hpp"

namespace textrix {
namespace {

std::unique_ptr<PhraseQuery> phrase(std::vector<std::string> words, std::uint32_t slop) {
  std::vector<Term> terms;
  for (const auto& w : words) terms.push_back(test::body_term(w));
  auto q = PhraseQuery::of_terms(std::move(terms), slop);
  EXPECT_TRUE(q.has_value());
  return std::make_unique<PhraseQuery>(std::move(*q));
}

// The phrase count of document 0 (0 when it does not match), scored and unscored answers agreeing,
// and the position walk agreeing with a phrase of common words read as their pair term.
std::uint32_t phrase_count(const std::vector<std::string>& bodies, std::vector<std::string> words,
                           std::uint32_t slop) {
  const Index index = test::small_index(bodies);
  const Searcher s = test::manual_reader(index).searcher();
  std::uint32_t counts[2] = {};
  for (const bool pairs : {true, false}) {
    auto q = phrase(words, slop);
    q->set_pair_terms(pairs);
    auto scored = q->weight(ScoringMode::enabled(s.schema(), s, &s));
    EXPECT_TRUE(scored.has_value());
    auto scorer = (*scored)->scorer(*s.segment_readers()[0], 1.0f);
    EXPECT_TRUE(scorer.has_value());
    std::uint32_t count = 0;
    if (auto* ps = dynamic_cast<PhraseScorer*>(scorer->get()); ps != nullptr && ps->doc() == 0) {
      count = ps->phrase_count();
    } else if (auto* ts = dynamic_cast<TermScorer*>(scorer->get()); ts != nullptr && ts->doc() == 0) {
      EXPECT_TRUE(pairs) << "a pair term read where positions were asked for";
      count = ts->term_freq();
    }
    auto unscored = s.count(*q);
    EXPECT_TRUE(unscored.has_value());
    EXPECT_EQ(*unscored, count > 0 ? 1u : 0u) << "scored and unscored searches disagree";
    counts[pairs ? 0 : 1] = count;
  }
  EXPECT_EQ(counts[0], counts[1]) << "the pair term and the position walk disagree";
  return counts[0];
}

TEST(PhraseQueryTest, PositionTable) {
  struct Case {
    std::string body;
    std::vector<std::string> words;
    std::uint32_t slop;
    std::uint32_t count;
  };
  const Case cases[] = {
      {"a b a b", {"a", "b"}, 0, 2},
      {"b a", {"a", "b"}, 0, 0},
      {"b a", {"a", "b"}, 2, 1},
      {"b a", {"a", "b"}, 1, 0},
      {"a x b", {"a", "b"}, 1, 1},
      // Repeated terms: the same position serves both, and overlapping occurrences all count.
      {"a a a", {"a", "a"}, 0, 2},
      {"a", {"a", "a"}, 0, 0},
      // Two listed common words, read as their pair term: order matters, every occurrence counts.
      {"the of the of", {"the", "of"}, 0, 2},
      {"of the", {"the", "of"}, 0, 0},
      {"the x of", {"the", "of"}, 0, 0},
      {"a a a", {"a", "a", "a"}, 0, 1},
      // Three terms with a slop: distances carry from term to term.
      {"a b x c", {"a", "b", "c"}, 1, 1},
      {"a x b c", {"a", "b", "c"}, 1, 1},
      {"a x b x c", {"a", "b", "c"}, 1, 0},
      {"a x b x c", {"a", "b", "c"}, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body + " / slop " + std::to_string(c.slop));
    // The other document keeps every term's frequency distinct from document 0's.
    EXPECT_EQ(phrase_count({c.body, "q"}, c.words, c.slop), c.count);
  }
}

// The two-term count follows the rarer term's positions: with equal frequencies a leads and the
// match (1, 2) uses up the left position 2; with b rarer, both right positions count.
TEST(PhraseQueryTest, TwoTermCountFollowsTheRarerTerm) {
  EXPECT_EQ(phrase_count({"a a b b"}, {"a", "b"}, 1), 1u);
  EXPECT_EQ(phrase_count({"a a b b", "a"}, {"a", "b"}, 1), 2u);
}

// Pair terms where tokens share a position, come a little out of order, or sit in two values of a
// field: every listed word at p pairs with every listed word at p + 1 and nothing pairs across the
// gap between values, so each phrase gives the documents and scores the position walk gives. A
// segment whose tokens step back beyond the recent positions kept has no pairs, and its phrases
// read positions.
TEST(PhraseQueryTest, PairTermsAgreeWithPositionsWhereTokensShareOrRevisitPositions) {
  auto tokens = [](std::vector<std::pair<std::size_t, std::string>> list) {
    PreTokenizedString pre;
    for (auto& [position, text] : list) {
      Token t;
      t.position = position;
      t.text = std::move(text);
      pre.tokens.push_back(std::move(t));
    }
    return OwnedValue(std::move(pre));
  };
  // One segment per group; the second's tokens step back 63 positions, past what is kept.
  std::vector<std::vector<std::vector<OwnedValue>>> segments(3);
  segments[0].push_back({tokens({{0, "the"}, {1, "of"}, {1, "to"}, {2, "the"}})});  // two words at 1
  segments[0].push_back({tokens({{2, "the"}, {0, "to"}, {1, "of"}, {3, "of"}})});   // out of order
  segments[1].push_back({tokens({{1, "the"}, {65, "to"}, {2, "of"}})});
  segments[2].push_back({OwnedValue("x the"), OwnedValue("of y")});  // two values
  segments[2].push_back({OwnedValue("the of the of the")});
  Index index = *Index::create(std::make_unique<RamDirectory>(), test::test_schema(), {});
  {
    auto writer = IndexWriter::create(index, test::small_options(1), HeldLock());
    ASSERT_TRUE(writer.has_value());
    std::uint64_t id = 0;
    for (auto& docs : segments) {
      for (auto& values : docs) {
        DefaultDocument d;
        for (auto& v : values) (void)d.add_field_value(Field{0}, std::move(v));
        (void)d.add_field_value(Field{1}, OwnedValue("t"));
        (void)d.add_field_value(Field{2}, OwnedValue(id++));
        ASSERT_TRUE((*writer)->add_document(std::move(d)));
      }
      ASSERT_TRUE((*writer)->commit());
    }
  }
  const Searcher s = test::manual_reader(index).searcher();
  ASSERT_EQ(s.segment_readers().size(), 3u);
  for (std::uint32_t ord = 0; ord < 3; ++ord) {
    const SegmentReader& segment = *s.segment_readers()[ord];
    auto pairs = segment.pair_index(0);
    ASSERT_TRUE(pairs.has_value());
    const bool stepped_back = test::stored_id(s, {ord, 0}) == 2;
    EXPECT_EQ(*pairs == nullptr, stepped_back) << "segment " << ord;
  }
  // Stored ids of the matches with their scores, in id order.
  auto matches = [&](const std::vector<std::string>& words, bool pairs) {
    auto q = phrase(words, 0);
    q->set_pair_terms(pairs);
    auto w = q->weight(ScoringMode::enabled(s.schema(), s, &s));
    EXPECT_TRUE(w.has_value());
    std::map<std::uint64_t, Score> out;
    for (std::uint32_t ord = 0; ord < s.segment_readers().size(); ++ord) {
      EXPECT_TRUE((*w)->for_each(*s.segment_readers()[ord], [&](DocId d, Score score) {
        out[test::stored_id(s, {ord, d})] = score;
      }));
    }
    return out;
  };
  struct Case {
    std::vector<std::string> words;
    std::vector<std::uint64_t> ids;
  };
  const Case cases[] = {
      {{"the", "of"}, {0, 1, 2, 4}}, {{"the", "to"}, {0}}, {{"of", "the"}, {0, 1, 4}}, {{"to", "the"}, {0}},
      {{"to", "of"}, {1}},           {{"of", "of"}, {}},   {{"the", "the"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[0] + " " + c.words[1]);
    const auto by_pairs = matches(c.words, true);
    EXPECT_EQ(by_pairs, matches(c.words, false));
    std::vector<std::uint64_t> ids;
    for (const auto& [id, score] : by_pairs) ids.push_back(id);
    EXPECT_EQ(ids, c.ids);
  }
}

// Distances of 256 and more are kept whole: an 8-bit slot would wrap 300 to 44.
TEST(PhraseQueryTest, LargeSlopsKeepWholeDistances) {
  std::string far = "a b";
  for (int i = 0; i < 299; ++i) far += " x";
  far += " c";
  EXPECT_EQ(phrase_count({far}, {"a", "b", "c"}, 300), 1u);
  EXPECT_EQ(phrase_count({far}, {"a", "b", "c"}, 298), 0u);
  // a to b uses up 289 of the slop, b to c 19 more: 308 in all. An 8-bit slot would carry 289 as
  // 33 and let 52 pass a slop of 300.
  std::string wrap = "a";
  for (int i = 0; i < 289; ++i) wrap += " x";
  wrap += " b";
  for (int i = 0; i < 19; ++i) wrap += " x";
  wrap += " c";
  EXPECT_EQ(phrase_count({wrap}, {"a", "b", "c"}, 300), 0u);
  EXPECT_EQ(phrase_count({wrap}, {"a", "b", "c"}, 308), 1u);
}

// A top-k phrase search tests the documents with the best bounds first. Here every match scores
// the same (one occurrence, one length), while the "y x x y" documents have the better bound and
// are tested first wherever they stand: the ten hits must still be the ten lowest documents, as
// in a walk in document order.
TEST(PhraseQueryTest, TopHitsAmongTiesAreTheLowestDocumentsWhateverIsTestedFirst) {
  struct Case {
    std::size_t seeds_from;  // where the 100 documents with the better bound start
    std::vector<DocId> top;
  };
  const Case cases[] = {{300, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
                        {0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
                        {5, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}};
  for (const Case& c : cases) {
    SCOPED_TRACE("better bounds from " + std::to_string(c.seeds_from));
    std::vector<std::string> bodies(400, "x y z z");
    for (std::size_t i = c.seeds_from; i < c.seeds_from + 100; ++i) bodies[i] = "y x x y";
    const Index index = test::small_index(bodies);
    const Searcher s = test::manual_reader(index).searcher();
    auto collector = TopDocsCollector::with_limit(10);
    ASSERT_TRUE(collector.has_value());
    auto top = search(s, *phrase({"x", "y"}, 0), *collector);
    ASSERT_TRUE(top.has_value()) << top.error().display();
    std::vector<DocId> docs;
    for (const auto& [score, address] : *top) {
      EXPECT_FLOAT_EQ(score, top->front().first);
      docs.push_back(address.doc_id);
    }
    EXPECT_EQ(docs, c.top);
  }
}

TEST(PhraseQueryTest, ConstructionAndWeightErrors) {
  auto one = PhraseQuery::of_terms({test::body_term("a")}, 0);
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().text(), "A phrase query is required to have strictly more than one term.");
  auto mixed = PhraseQuery::of_terms({test::body_term("a"), Term::from_text(Field{1}, "b")}, 0);
  ASSERT_FALSE(mixed.has_value());
  EXPECT_EQ(mixed.error().text(), "All terms from a phrase query must belong to the same field");
  auto on_tag = PhraseQuery::of_terms({Term::from_text(Field{1}, "a"), Term::from_text(Field{1}, "b")}, 0);
  ASSERT_TRUE(on_tag.has_value());
  auto w = on_tag->weight(ScoringMode::disabled(test::test_schema()));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind(), TextrixError::Kind::SchemaError);
  EXPECT_EQ(w.error().text(), "Applied phrase query on field \"tag\", which does not have positions indexed");
}

TEST(PhraseQueryTest, ScorersExplanationsAndAbsentTerms) {
  const Index index =
      test::small_index({"big apple pie", "apple big", "big red apple", "big apple big apple"});
  const Searcher s = test::manual_reader(index).searcher();
  const SegmentReader& seg = *s.segment_readers()[0];
  auto q = phrase({"big", "apple"}, 0);
  auto w = q->weight(ScoringMode::enabled(s.schema(), s, &s));
  ASSERT_TRUE(w.has_value());
  test::check_cursor_laws([&] { return *(*w)->scorer(seg, 1.0f); }, {0, 3});
  auto at = (*w)->scorer_at(seg, 1.0f, 2);
  ASSERT_TRUE(at.has_value());
  EXPECT_FALSE(at->first.found);  // document 2 holds both terms, not the phrase
  EXPECT_EQ(at->first.lower_bound, 3u);
  auto e = (*w)->explain(seg, 3);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->description(), "Phrase Scorer");
  ASSERT_TRUE(e->details().has_value());
  EXPECT_EQ((*e->details())[0].details()->front().value(), 2.2f);
  auto miss = (*w)->explain(seg, 1);
  ASSERT_FALSE(miss.has_value());
  EXPECT_EQ(miss.error().text(), "Document #(1) does not match");

  auto absent = phrase({"big", "zzz"}, 0)->weight(ScoringMode::disabled(s.schema()));
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ((*(*absent)->scorer(seg, 1.0f))->doc(), TERMINATED);
  auto absent_at = (*absent)->scorer_at(seg, 1.0f, 0);
  EXPECT_EQ(absent_at->first, SeekExactResult::miss(TERMINATED));
  EXPECT_EQ((*absent)->explain(seg, 7).error().text(), "Document #(7) does not match");

  // Without scores every match scores 1.0.
  auto plain = q->weight(ScoringMode::disabled(s.schema()));
  EXPECT_EQ((*(*plain)->scorer(seg, 1.0f))->score(), 1.0f);
  std::vector<std::string> reported;
  q->query_terms([&](const Term& t, bool positions) {
    EXPECT_TRUE(positions);
    reported.push_back(display_term(t));
  });
  EXPECT_EQ(reported.size(), 2u);
}

}  // namespace
}  // namespace textrix
