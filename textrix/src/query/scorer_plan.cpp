/*
 * Chooses how a set of scorers is combined and puts off boxing while the concrete types are still
 * useful. plan_union keeps term scorers concrete if it can, union_with_all_docs widens a plan to
 * the whole segment, and box_plan turns the outcome into one cursor. Scorers are moved from step
 * to step, so a plan is used up by the call that takes it.
 */
#include "textrix/src/query/scorer_plan.hpp"

#include "textrix/src/query/all_query.hpp"
#include "textrix/src/query/intersection.hpp"

namespace textrix {

std::vector<ScorerPtr> box_term_scorers(TermScorers scorers) {
  std::vector<ScorerPtr> out;
  out.reserve(scorers.size());
  for (auto& s : scorers) out.push_back(std::move(s));
  return out;
}

ScorerPlan plan_union(std::vector<ScorerPtr> scorers, ScoreCombiner combiner, std::uint32_t num_docs) {
  const bool all_terms = std::all_of(scorers.begin(), scorers.end(), [](const ScorerPtr& s) {
    return dynamic_cast<TermScorer*>(s.get()) != nullptr;
  });
  if (!all_terms) {
    if (scorers.size() == 1) return std::move(scorers.front());
    return ScorerPtr(std::make_unique<BufferedUnion>(std::move(scorers), combiner, num_docs));
  }
  TermScorers terms;
  bool freqs = true;
  for (auto& s : scorers) {
    auto cast = downcast_scorer<TermScorer>(std::move(s));
    freqs = freqs && cast.concrete->reads_freqs();
    terms.push_back(std::move(cast.concrete));
  }
  // Frequencies decide the form: two term scorers of which one lacks them leave freqs false, hence
  // a BufferedUnion instead of a UnionOfTerms.
  if (freqs) return UnionOfTerms{std::move(terms)};
  // A lone scorer without frequencies needs no union but may not be a UnionOfTerms either.
  if (terms.size() == 1) return ScorerPtr(std::move(terms.front()));
  return ScorerPtr(std::make_unique<BufferedUnion>(box_term_scorers(std::move(terms)), combiner, num_docs));
}

ScorerPtr box_plan(ScorerPlan plan, ScoreCombiner combiner, std::uint32_t num_docs) {
  if (auto* boxed = std::get_if<ScorerPtr>(&plan)) return std::move(*boxed);
  if (auto* u = std::get_if<UnionOfTerms>(&plan)) {
    if (u->scorers.size() == 1) return std::move(u->scorers.front());
    return std::make_unique<BufferedUnion>(box_term_scorers(std::move(u->scorers)), combiner, num_docs);
  }
  auto& inter = std::get<IntersectionOfTerms>(plan);
  return build_intersection(box_term_scorers(std::move(inter.scorers)), num_docs);
}

ScorerPlan union_with_all_docs(ScorerPlan plan, std::size_t removed, std::uint32_t max_doc,
                               std::uint32_t num_docs, bool scoring_enabled, ScoreCombiner combiner) {
  if (removed == 0) return plan;
  auto all = std::make_unique<AllScorer>(max_doc);
  // Every document matches already, so the plan cannot add any and is dropped.
  if (!scoring_enabled) return ScorerPtr(std::move(all));
  std::vector<ScorerPtr> parts;
  parts.push_back(box_plan(std::move(plan), combiner, num_docs));
  parts.push_back(std::move(all));
  return ScorerPtr(std::make_unique<BufferedUnion>(std::move(parts), combiner, num_docs));
}

}  // namespace textrix
