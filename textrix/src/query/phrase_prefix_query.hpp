// `PhrasePrefixQuery`: a phrase whose last word is only begun. The leading terms must occur as an
// exact phrase and, right after them, any dictionary term that starts with the prefix; at most
// `max_expansions` (50) dictionary terms, the first in key order, are tried per segment. With no
// leading term it is the set of documents holding any of those first terms (a key range with a
// limit), so a one-word prefix search works too.
//
// The expansions are tried as exact phrases and their documents collected per segment. A match
// scores the boost when there is one leading term (or none, or scoring is off); with two or more
// leading terms and scoring on, it scores BM25 of the leading phrase in that document.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "textrix/src/query/query.hpp"

namespace textrix {

inline constexpr std::uint32_t kDefaultMaxExpansions = 50;

class PhrasePrefixQuery final : public Query {
 public:
  // `terms` (offset, term), sorted here by offset (stable); the last becomes the prefix. Errors
  // (InvalidArgument): "A phrase prefix query is required to have at least one term." and "All
  // terms from a phrase query must belong to the same field".
  static TextrixResult<PhrasePrefixQuery> create(std::vector<std::pair<std::uint32_t, Term>> terms);

  QueryPtr box_clone() const override { return std::make_unique<PhrasePrefixQuery>(*this); }
  // PhrasePrefixQuery { field: Field(n), phrase_terms: [...], prefix: (o, Term(...)), max_expansions: 50 }
  std::string debug() const override;
  // Errors: SchemaError "Applied phrase query on field \"name\", which does not have positions
  // indexed" when there are leading terms and the field records no positions.
  TextrixResult<WeightPtr> weight(const ScoringMode& mode) const override;
  // The leading terms, positions needed; the prefix is not reported.
  void query_terms(const QueryTermsVisitor& visitor) const override {
    for (const auto& [offset, term] : phrase_terms_) visitor(term, true);
  }

  // Whether, in this segment, more dictionary words begin with the prefix than are tried, so that
  // the matches found may be fewer than the prefix promises (never when a leading term is absent:
  // nothing is tried then). Errors: those of the inverted index and its dictionary.
  TextrixResult<bool> expansion_cut(const SegmentReader& reader) const;

  void set_max_expansions(std::uint32_t n) { max_expansions_ = n; }
  const std::vector<std::pair<std::uint32_t, Term>>& phrase_terms() const { return phrase_terms_; }
  const std::pair<std::uint32_t, Term>& prefix() const { return prefix_; }
  std::uint32_t max_expansions() const { return max_expansions_; }

 private:
  PhrasePrefixQuery(Field field, std::vector<std::pair<std::uint32_t, Term>> phrase_terms,
                    std::pair<std::uint32_t, Term> prefix)
      : field_(field), phrase_terms_(std::move(phrase_terms)), prefix_(std::move(prefix)) {}

  Field field_;
  std::vector<std::pair<std::uint32_t, Term>> phrase_terms_;
  std::pair<std::uint32_t, Term> prefix_;
  std::uint32_t max_expansions_ = kDefaultMaxExpansions;
};

}  // namespace textrix
