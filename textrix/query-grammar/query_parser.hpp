// `QueryParser`: a query text into a query object for one schema. It runs the grammar, resolves
// every leaf against the schema into terms (tokenizing text with the field's analyzer, parsing
// numbers, dates, booleans, facets, bytes and addresses), fills unset clause kinds with the
// default, simplifies the tree and builds the query objects.
//
// All or nothing: a text gives one query or the first error recorded (leaves are visited left to
// right). Settings are made before the first parse; `parse_query` only reads the parser, so one
// parser may serve concurrent calls.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string_view>
#include <vector>

#include "textrix/query-grammar/query_parse_error.hpp"
#include "textrix/src/query/boolean_query.hpp"  // ClauseKind
#include "textrix/src/query/query.hpp"
#include "textrix/src/tokenizer/tokenizer_manager.hpp"

namespace textrix {

// Single terms of a field with this setting become fuzzy queries.
struct FuzzySetting {
  bool prefix = false;
  std::uint8_t distance = 1;
  bool transposition_cost_one = true;
};

class QueryParser {
 public:
  // Leaves without a field name search `default_fields`. Starts with: Should as the default clause
  // kind, regular expressions refused, no boosts, no fuzzy settings.
  QueryParser(Schema schema, std::vector<Field> default_fields, TokenizerManager tokenizers)
      : schema_(std::move(schema)),
        default_fields_(std::move(default_fields)),
        tokenizers_(std::move(tokenizers)) {}

  // Unset clause kinds become Must instead of Should.
  void set_conjunction_by_default() { default_kind_ = ClauseKind::Must; }
  void set_regexes_allowed(bool allowed) { regexes_allowed_ = allowed; }
  void set_field_boost(Field field, Score boost) { boosts_[field.id] = boost; }
  void set_field_fuzzy(Field field, FuzzySetting setting) { fuzzy_[field.id] = setting; }

  // The query of `text`, or the first error. Thread-safe.
  std::expected<QueryPtr, QueryParseError> parse_query(std::string_view text) const;

  const Schema& schema() const { return schema_; }

 private:
  friend class LogicalBuilder;

  Schema schema_;
  std::vector<Field> default_fields_;
  TokenizerManager tokenizers_;
  ClauseKind default_kind_ = ClauseKind::Should;
  bool regexes_allowed_ = false;
  std::map<std::uint32_t, Score> boosts_;
  std::map<std::uint32_t, FuzzySetting> fuzzy_;
};

}  // namespace textrix
