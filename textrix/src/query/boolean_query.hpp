// `BooleanQuery`: clauses combined by kind. `Must` clauses must all match, at least
// `minimum_number_should_match` of the `Should` clauses must match, no `MustNot` clause may match.
// Scores add up over the matching `Must` and `Should` clauses.
//
// Per segment, `BooleanWeight` first builds a `ScorerPlan`: the required scorers started together
// on their first common document, clauses that match nothing or everything taken out by type, the
// optional scorers united (or counted against the minimum), the excluded ones subtracted. A plan of
// plain term scorers stays unboxed so a top-k search runs it through block-max WAND.
#pragma once

#include <utility>
#include <vector>

#include "textrix/src/query/query.hpp"
#include "textrix/src/query/scorer_plan.hpp"

namespace textrix {

enum class ClauseKind : std::uint8_t { Should = 0, Must = 1, MustNot = 2 };
std::string_view clause_kind_name(ClauseKind kind);  // "Should", "Must", "MustNot"

class BooleanWeight final : public Weight {
 public:
  // Files the weights by kind and normalises the minimum: as many `Should` clauses as the minimum
  // all become required; more than there are makes the weight match nothing.
  BooleanWeight(std::vector<std::pair<ClauseKind, WeightPtr>> weights, std::size_t minimum,
                bool scoring_enabled, ScoreCombiner combiner = ScoreCombiner::Sum);

  TextrixResult<ScorerPtr> scorer(const SegmentReader& reader, Score boost) const override;
  TextrixResult<Explanation> explain(const SegmentReader& reader, DocId doc) const override;
  TextrixResult<void> for_each(const SegmentReader& reader, const DocScoreCallback& callback) const override;
  TextrixResult<void> for_each_no_score(const SegmentReader& reader,
                                        const DocBlockCallback& callback) const override;
  TextrixResult<void> for_each_pruning(const SegmentReader& reader, Score threshold,
                                       const PruningCallback& callback) const override;

  // The plan of one segment; `combiner` is the one every union of the plan uses.
  TextrixResult<ScorerPlan> plan(const SegmentReader& reader, Score boost, ScoreCombiner combiner) const;

 private:
  std::vector<WeightPtr> must_;
  std::vector<WeightPtr> should_;
  std::vector<WeightPtr> must_not_;
  ScoreCombiner combiner_;
  std::size_t minimum_;
  bool scoring_enabled_;
};

class BooleanQuery final : public Query {
 public:
  using Clause = std::pair<ClauseKind, QueryPtr>;
  // The minimum is 1 when the list is non-empty and every clause is `Should`, else 0.
  explicit BooleanQuery(std::vector<Clause> clauses);
  BooleanQuery(std::vector<Clause> clauses, std::size_t minimum_number_should_match)
      : clauses_(std::move(clauses)), minimum_(minimum_number_should_match) {}
  static BooleanQuery union_of(std::vector<QueryPtr> queries);
  static BooleanQuery intersection_of(std::vector<QueryPtr> queries);

  QueryPtr box_clone() const override;
  // BooleanQuery { subqueries: [(Must, ...), ...], minimum_number_should_match: n }
  std::string debug() const override;
  TextrixResult<WeightPtr> weight(const ScoringMode& mode) const override;
  void query_terms(const QueryTermsVisitor& visitor) const override;

  const std::vector<Clause>& clauses() const { return clauses_; }
  std::size_t minimum_number_should_match() const { return minimum_; }

 private:
  std::vector<Clause> clauses_;
  std::size_t minimum_ = 0;
};

}  // namespace textrix
