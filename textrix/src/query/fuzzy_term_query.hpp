// `FuzzyTermQuery`: the documents holding a term of one field within `distance` edits
// (characters inserted, deleted or replaced; with `transposition_cost_one`, two neighbouring
// characters exchanged count as one) of the query term's text, or, with `prefix`, a term that
// begins with such a text. Every match scores the boost. The term is a Str term, or a Json term
// whose value is a string (only keys of that JSON path are tested).
#pragma once

#include <cstdint>
#include <string>

#include "textrix/src/query/query.hpp"

namespace textrix {

class FuzzyTermQuery final : public Query {
 public:
  FuzzyTermQuery(Term term, std::uint8_t distance, bool transposition_cost_one, bool prefix = false)
      : term_(std::move(term)),
        distance_(distance),
        transposition_cost_one_(transposition_cost_one),
        prefix_(prefix) {}

  QueryPtr box_clone() const override { return std::make_unique<FuzzyTermQuery>(*this); }
  // FuzzyTermQuery { term: ..., distance: d, transposition_cost_one: b, prefix: b }
  std::string debug() const override;
  // An `AutomatonWeight` over the term's Levenshtein automaton. Errors (InvalidArgument): a
  // distance of 3 or more, a term that is not a string, a Json term whose value is not a string
  // or not UTF-8.
  TextrixResult<WeightPtr> weight(const ScoringMode& mode) const override;

  const Term& term() const { return term_; }
  std::uint8_t distance() const { return distance_; }
  bool transposition_cost_one() const { return transposition_cost_one_; }
  bool prefix() const { return prefix_; }

 private:
  Term term_;
  std::uint8_t distance_;
  bool transposition_cost_one_;
  bool prefix_;
};

}  // namespace textrix
