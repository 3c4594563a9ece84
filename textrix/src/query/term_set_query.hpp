// `TermSetQuery`: the documents holding at least one of a set of terms, which may belong to
// several fields. Per field the wanted keys become one finite-state set that walks the field's
// term dictionary as an automaton, so each segment's dictionary is walked once per field however
// many terms are wanted. The per-field weights are optional clauses of a boolean weight that does
// not score: every match scores the boost.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "textrix/src/query/query.hpp"

namespace textrix {

class TermSetQuery final : public Query {
 public:
  // Files each term under its field; every list is then sorted by term and cut to distinct terms.
  explicit TermSetQuery(std::span<const Term> terms);

  QueryPtr box_clone() const override { return std::make_unique<TermSetQuery>(*this); }
  // TermSetQuery { terms_map: {field: [terms...], ...} }
  std::string debug() const override;
  // Errors: SchemaError "Field {} is not indexed." (the quoted field name) for a field that is not
  // indexed.
  TextrixResult<WeightPtr> weight(const ScoringMode& mode) const override;
  // Every term of every list, fields in increasing id order, positions not needed.
  void query_terms(const QueryTermsVisitor& visitor) const override;

  const std::map<std::uint32_t, std::vector<Term>>& terms_map() const { return terms_map_; }

 private:
  std::map<std::uint32_t, std::vector<Term>> terms_map_;
};

}  // namespace textrix
