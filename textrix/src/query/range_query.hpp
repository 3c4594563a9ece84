// `RangeQuery`: the documents whose value in one field lies between two bounds (each included,
// excluded or open). Numeric, date, bool and tie-breaker fields with a fast column are answered
// from the column; text, bytes and ip fields that are fast but not indexed from their column
// (text and bytes by term ordinal); a fast JSON field from the column of the bound's path
// (strings by ordinal, dates, and numbers moved into the numeric type the column was stored
// under); every other indexed field (text, bytes, ip, numbers without a column)
// walks the term dictionary between the bounds' keys. Every match scores the boost.
#pragma once

#include "textrix/src/query/query.hpp"

namespace textrix {

class RangeQuery final : public Query {
 public:
  // Both terms (where bounded) belong to one field.
  RangeQuery(Bound<Term> lower, Bound<Term> upper) : lower_(std::move(lower)), upper_(std::move(upper)) {}

  QueryPtr box_clone() const override { return std::make_unique<RangeQuery>(*this); }
  // RangeQuery { bounds: BoundsRange { lower_bound: ..., upper_bound: ... } }
  std::string debug() const override;
  // Errors (InvalidArgument): "At least one bound must be set"; "RangeQuery on JSON is only
  // supported for fast fields currently"; "unsupported value bytes type in json term value_bytes
  // Json" for a JSON bound that is no string, date or number; "Expected ip address" for an ip bound that is
  // no address; "RangeQuery on the field {} needs the field to be indexed or fast" (the quoted name).
  TextrixResult<WeightPtr> weight(const ScoringMode& mode) const override;

  const Bound<Term>& lower() const { return lower_; }
  const Bound<Term>& upper() const { return upper_; }

 private:
  Bound<Term> lower_, upper_;
};

}  // namespace textrix
