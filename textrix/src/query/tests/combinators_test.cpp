// Unions, intersections, the minimum-should-match union and the required-plus-optional scorer over
// list cursors, with the worked numbers of their contracts.
#include <gtest/gtest.h>

#include "textrix/src/query/all_query.hpp"
#include "textrix/src/query/bitset_doc_set.hpp"
#include "textrix/src/query/boolean_query.hpp"
#include "textrix/src/query/buffered_union.hpp"
#include "textrix/src/query/exclude_scorer.hpp"
#include "textrix/src/query/intersection.hpp"
#include "textrix/src/query/min_should_match_union.hpp"
#include "textrix/src/query/required_plus_optional_scorer.hpp"
#include "textrix/src/query/scorer_plan.hpp"
#include "textrix/src/query/tests/cursor_laws.hpp"
#include "textrix/src/query/tests/list_scorer.hpp"

namespace textrix {
namespace {

using test::drain;
using test::list;

// Takes the lists by value, so a caller can keep its own copy as the expected result or build
// further cursors from it. The cursors come out in the order of the lists.
std::vector<ScorerPtr> lists(std::vector<std::vector<DocId>> docs) {
  std::vector<ScorerPtr> out;
  for (auto& d : docs) out.push_back(list(std::move(d)));
  return out;
}

// Draws n ids from 0 to max inclusive. Repeated draws are dropped, so the list can be shorter than
// n; sorting comes first because `unique` removes only neighbouring duplicates. The result is
// strictly increasing, as the cursors and the set algorithms below need.
std::vector<DocId> sparse(std::uint32_t seed, std::size_t n, DocId max) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<DocId> pick(0, max);
  std::vector<DocId> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(pick(rng));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The expected documents of a union, computed without cursors so that it shares no code with the
// scorers under test.
std::vector<DocId> set_union(const std::vector<std::vector<DocId>>& sets) {
  std::vector<DocId> out;
  for (const auto& s : sets) out.insert(out.end(), s.begin(), s.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Documents held by k or more of the sets, in increasing order thanks to the ordered map. Each set
// must be free of duplicates, or one set would count twice for a document. With k equal to the
// number of sets this is the intersection.
std::vector<DocId> at_least(const std::vector<std::vector<DocId>>& sets, std::size_t k) {
  std::map<DocId, std::size_t> counts;
  for (const auto& s : sets)
    for (DocId d : s) ++counts[d];
  std::vector<DocId> out;
  for (const auto& [d, n] : counts)
    if (n >= k) out.push_back(d);
  return out;
}

// The same laws for every combinator, over sets spread across several union windows.
TEST(CombinatorLawsTest, EveryCombinatorKeepsTheCursorLaws) {
  const std::vector<std::vector<DocId>> sets = {sparse(1, 300, 20000), sparse(2, 900, 20000),
                                                sparse(3, 2000, 20000)};
  // The law check calls its factory many times and uses up the cursors it gets, so each call has
  // to build new ones from the untouched sets.
  auto fresh = [&] { return lists(sets); };
  test::check_cursor_laws(
      [&] { return ScorerPtr(std::make_unique<BufferedUnion>(fresh(), ScoreCombiner::Sum, 20000)); },
      set_union(sets));
  test::check_cursor_laws([&] { return build_intersection(fresh(), 20000); }, at_least(sets, 3));
  test::check_cursor_laws([&] { return MinShouldMatchUnion::create(fresh(), ScoreCombiner::Sum, 2); },
                          at_least(sets, 2));
  test::check_cursor_laws(
      [&] {
        // The largest set is filtered by the middle one. The expected list comes from
        // `set_difference`, which relies on both inputs being sorted.
        std::vector<ScorerPtr> ex;
        ex.push_back(list(sets[1]));
        return ScorerPtr(std::make_unique<ExcludeScorer>(list(sets[2]), std::move(ex)));
      },
      [&] {
        std::vector<DocId> out;
        std::set_difference(sets[2].begin(), sets[2].end(), sets[1].begin(), sets[1].end(),
                            std::back_inserter(out));
        return out;
      }());
  test::check_cursor_laws(
      [&] {
        // The optional side can change scores but not membership, so the expected documents are
        // those of the required list alone.
        return ScorerPtr(
            std::make_unique<RequiredPlusOptionalScorer>(list(sets[0]), list(sets[1]), ScoreCombiner::Sum));
      },
      sets[0]);
  // 300 is not a multiple of 64, so the block-wise fill must end on a short block of 44 after four
  // full ones.
  test::check_cursor_laws([] { return ScorerPtr(std::make_unique<AllScorer>(300)); },
                          [] {
                            std::vector<DocId> all(300);
                            std::iota(all.begin(), all.end(), 0u);
                            return all;
                          }());
}

TEST(BufferedUnionTest, WindowsScoresAndCounts) {
  // The two documents lie far apart, so the union has to carry on across a long empty stretch
  // instead of ending after the first hit.
  BufferedUnion two(lists({{3}, {5000}}), ScoreCombiner::Sum, 10000);
  EXPECT_EQ(drain(two), (std::vector<DocId>{3, 5000}));

  std::vector<ScorerPtr> scored;
  scored.push_back(list({1, 7}, {0.1f, 0.7f}));
  scored.push_back(list({7, 9}, {0.2f, 0.9f}));
  BufferedUnion sum(std::move(scored), ScoreCombiner::Sum, 10);
  EXPECT_EQ(sum.doc(), 1u);
  sum.advance();
  // Document 7 is in both lists, so its score adds 0.7 and 0.2. The comparison is exact, hence the
  // expected value is written as the same float additions starting from zero.
  EXPECT_EQ(sum.score(), (0.0f + 0.7f) + 0.2f);

  std::vector<ScorerPtr> unit_in;
  unit_in.push_back(list({1, 7}, {0.1f, 0.7f}));
  BufferedUnion unit(std::move(unit_in), ScoreCombiner::Unit, 10);
  // Document 1 carries a score of 0.1, but the unit combiner ignores input scores and answers 1.
  EXPECT_EQ(unit.score(), 1.0f);

  std::vector<DocId> hundred(100);
  std::iota(hundred.begin(), hundred.end(), 0u);
  BufferedUnion filled(lists({hundred}), ScoreCombiner::Unit, 100);
  DocBuffer buffer{};
  EXPECT_EQ(filled.fill_buffer(buffer), 64u);
  // After a full buffer the cursor stands on the first document not yet handed out: 0 to 63 are
  // delivered, 64 is next, and the second call returns the remaining 36.
  EXPECT_EQ(filled.doc(), 64u);
  EXPECT_EQ(filled.fill_buffer(buffer), 36u);
  EXPECT_EQ(filled.doc(), TERMINATED);

  BufferedUnion empty(lists({{}, {}}), ScoreCombiner::Sum, 10);
  EXPECT_EQ(empty.doc(), TERMINATED);
  EXPECT_EQ(empty.count_including_deleted(), 0u);

  // Two independent halves of 1000 documents would cover 750 and two identical ones 500; the
  // estimate lies between them. With no documents at all the estimate is 0.
  EXPECT_EQ(union_size_estimate({500, 500}, 1000), 640u);
  EXPECT_EQ(union_size_estimate({500}, 0), 0u);
}

TEST(IntersectionTest, LeadersScoresAndEstimates) {
  auto i = build_intersection(lists({{1, 5, 9}, {5, 9, 12}, {2, 5, 9}}), 100);
  EXPECT_EQ(drain(*i), (std::vector<DocId>{5, 9}));
  EXPECT_EQ(i->doc(), TERMINATED);
  EXPECT_EQ(build_intersection(lists({{1}, {2}}), 10)->doc(), TERMINATED);
  // An intersection of no inputs matches nothing, rather than every document.
  EXPECT_EQ(build_intersection({}, 10)->doc(), TERMINATED);

  std::vector<ScorerPtr> one;
  one.push_back(list({4}));
  // The raw pointer is taken before the vector is moved away. Finding it again in the result shows
  // that a single input is handed back without a wrapper.
  Scorer* raw = one.front().get();
  EXPECT_EQ(build_intersection(std::move(one), 10).get(), raw);

  std::vector<ScorerPtr> scored;
  scored.push_back(list({3}, {1.0f}));
  scored.push_back(list({3}, {2.0f}));
  EXPECT_EQ(build_intersection(std::move(scored), 10)->score(), 3.0f);

  // Independent sets would share 100 * 200 / 1000 = 20 documents; the estimate is a fifth higher.
  // Likewise 50 becomes 60 below, and a third input holding every document lifts that to 66
  // although it filters nothing out.
  EXPECT_EQ(intersection_size_estimate({100, 200}, 1000), 24u);
  EXPECT_EQ(intersection_size_estimate({1000, 500}, 10000), 60u);
  EXPECT_EQ(intersection_size_estimate({1000, 500, 10000}, 10000), 66u);
  EXPECT_EQ(intersection_size_estimate({100, 200}, 0), 0u);

  // The dense (blocks of 1,024) and sparse counting paths agree.
  const std::vector<std::vector<DocId>> sets = {sparse(5, 4000, 9000), sparse(6, 5000, 9000)};
  // Only the document count given to the builder differs between these two lines. The same lists
  // cover over a third of 9,000 documents but a tiny part of 4,000,000.
  EXPECT_EQ(build_intersection(lists(sets), 9000)->count_including_deleted(), at_least(sets, 2).size());
  EXPECT_EQ(build_intersection(lists(sets), 4'000'000)->count_including_deleted(), at_least(sets, 2).size());
}

TEST(MinShouldMatchUnionTest, NeedsTheMinimumOnOneDocument) {
  // Document 1 is in one list, 2 in two and 4 in all three, so a minimum of 2 keeps 2 and 4.
  auto u = MinShouldMatchUnion::create(lists({{1, 2, 4}, {2, 4}, {4}}), ScoreCombiner::Sum, 2);
  EXPECT_EQ(drain(*u), (std::vector<DocId>{2, 4}));
  // Three matches on three different documents do not add up; the minimum has to be met on a
  // single one.
  EXPECT_EQ(MinShouldMatchUnion::create(lists({{1}, {2}, {3}}), ScoreCombiner::Sum, 2)->doc(), TERMINATED);
  std::vector<ScorerPtr> one;
  one.push_back(list({4}));
  Scorer* raw = one.front().get();
  // A single input comes back as the same object, and the minimum of 2 plays no part.
  EXPECT_EQ(MinShouldMatchUnion::create(std::move(one), ScoreCombiner::Sum, 2).get(), raw);
}

TEST(RequiredPlusOptionalTest, AddsTheOptionalScoreOnlyWhereItMatches) {
  RequiredPlusOptionalScorer s(list({1, 3, 5}, {1.0f, 1.0f, 1.0f}), list({3}, {0.5f}), ScoreCombiner::Sum);
  // On document 1 the optional list has nothing before 3, so only the required score counts.
  // Document 3 gives 1 + 0.5, and by document 5 the optional list has run out.
  EXPECT_EQ(s.score(), 1.0f);
  s.advance();
  EXPECT_EQ(s.score(), 1.5f);
  EXPECT_EQ(s.score(), 1.5f);  // cached
  s.advance();
  EXPECT_EQ(s.score(), 1.0f);
  RequiredPlusOptionalScorer unit(list({3}, {4.0f}), list({3}, {0.5f}), ScoreCombiner::Unit);
  EXPECT_EQ(unit.score(), 1.0f);
}

TEST(ScorerPlanTest, UnionsOfPlainScorersAndAllDocuments) {
  std::vector<ScorerPtr> one;
  one.push_back(list({2}));
  Scorer* raw = one.front().get();
  auto plan = plan_union(std::move(one), ScoreCombiner::Sum, 10);
  ASSERT_TRUE(std::holds_alternative<ScorerPtr>(plan));
  EXPECT_EQ(std::get<ScorerPtr>(plan).get(), raw);

  // When no scores are wanted, a clause matching all 5 documents makes the other one redundant, so
  // the plan collapses to an AllScorer. With scoring on, as below, the list on document 2 still
  // matters for the score, yet the documents remain 0 to 4.
  auto disabled = union_with_all_docs(plan_union(lists({{2}}), ScoreCombiner::Unit, 10), 1, 5, 5, false,
                                      ScoreCombiner::Unit);
  EXPECT_NE(dynamic_cast<AllScorer*>(std::get<ScorerPtr>(disabled).get()), nullptr);
  auto enabled = union_with_all_docs(plan_union(lists({{2}}), ScoreCombiner::Sum, 10), 1, 5, 5, true,
                                     ScoreCombiner::Sum);
  ScorerPtr boxed = box_plan(std::move(enabled), ScoreCombiner::Sum, 5);
  EXPECT_EQ(drain(*boxed), (std::vector<DocId>{0, 1, 2, 3, 4}));
}

TEST(BooleanQueryTest, MinimumsAndDebugForm) {
  auto leaf = [] { return QueryPtr(std::make_unique<AllQuery>()); };
  std::vector<BooleanQuery::Clause> should_only;
  should_only.emplace_back(ClauseKind::Should, leaf());
  // Without a required clause at least one optional clause must match, so the default minimum is
  // 1. A Must clause lowers it to 0, and so does having no clauses.
  EXPECT_EQ(BooleanQuery(std::move(should_only)).minimum_number_should_match(), 1u);
  std::vector<BooleanQuery::Clause> mixed;
  mixed.emplace_back(ClauseKind::Should, leaf());
  mixed.emplace_back(ClauseKind::Must, leaf());
  const BooleanQuery q(std::move(mixed));
  EXPECT_EQ(q.minimum_number_should_match(), 0u);
  EXPECT_EQ(BooleanQuery(std::vector<BooleanQuery::Clause>{}).minimum_number_should_match(), 0u);
  std::vector<QueryPtr> two;
  two.push_back(leaf());
  two.push_back(leaf());
  EXPECT_EQ(BooleanQuery::union_of(std::move(two)).minimum_number_should_match(), 1u);
  EXPECT_EQ(BooleanQuery::union_of({}).minimum_number_should_match(), 0u);
  // Clauses print in the order they were added, Should before Must here, not grouped by kind.
  EXPECT_EQ(
      q.debug(),
      "BooleanQuery { subqueries: [(Should, AllQuery), (Must, AllQuery)], minimum_number_should_match: 0 }");
}

}  // namespace
}  // namespace textrix
