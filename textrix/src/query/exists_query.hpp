// `ExistsQuery`: the documents that have at least one value in a fast field, read from the
// field's fast columns and, for a JSON field with `json_subpaths`, from the columns of every
// path below it. Every match scores the boost.
#pragma once

#include <string>

#include "textrix/src/query/query.hpp"

namespace textrix {

class ExistsQuery final : public Query {
 public:
  // `field_name`: a field name, optionally followed by a JSON path inside that field.
  ExistsQuery(std::string field_name, bool json_subpaths)
      : field_name_(std::move(field_name)), json_subpaths_(json_subpaths) {}

  QueryPtr box_clone() const override { return std::make_unique<ExistsQuery>(*this); }
  // ExistsQuery { field_name: "name", json_subpaths: b }
  std::string debug() const override;
  // Errors: FieldNotFound (the name) when no field prefixes the name; SchemaError "Field {} is not
  // a fast field." for a field without fast columns.
  TextrixResult<WeightPtr> weight(const ScoringMode& mode) const override;

 private:
  std::string field_name_;
  bool json_subpaths_;
};

}  // namespace textrix
