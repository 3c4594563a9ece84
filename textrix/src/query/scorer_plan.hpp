// `ScorerPlan`: a combination of one segment's scorers before it is boxed into one `Scorer`. Plans
// of plain term scorers stay unboxed so that a top-k search can hand them to block-max WAND.
#pragma once

#include <memory>
#include <variant>
#include <vector>

#include "textrix/src/query/buffered_union.hpp"
#include "textrix/src/query/term_scorer.hpp"

namespace textrix {

using TermScorers = std::vector<std::unique_ptr<TermScorer>>;

struct UnionOfTerms {
  TermScorers scorers;  // every one reads term frequencies
};
struct IntersectionOfTerms {
  TermScorers scorers;
};
using ScorerPlan = std::variant<UnionOfTerms, IntersectionOfTerms, ScorerPtr>;

// The union of a non-empty list: one non-term scorer as it is; term scorers that all read
// frequencies as `UnionOfTerms` (also one); else a `BufferedUnion`.
ScorerPlan plan_union(std::vector<ScorerPtr> scorers, ScoreCombiner combiner, std::uint32_t num_docs);
// One boxed scorer for any plan.
ScorerPtr box_plan(ScorerPlan plan, ScoreCombiner combiner, std::uint32_t num_docs);
// The optional plan combined with the `removed` all-documents clauses taken out of it: unchanged
// when none; with scoring the union of the plan and an `AllScorer`; without, the `AllScorer`.
ScorerPlan union_with_all_docs(ScorerPlan plan, std::size_t removed, std::uint32_t max_doc,
                               std::uint32_t num_docs, bool scoring_enabled, ScoreCombiner combiner);

// Boxes each term scorer.
std::vector<ScorerPtr> box_term_scorers(TermScorers scorers);

}  // namespace textrix
