// `QueryParseError`: why a query text could not become a query. The query parser reports only the
// first error it recorded (the leftmost faulty leaf), or `SyntaxError` with the whole text when
// the grammar rejects it.
#pragma once

#include <cstdint>
#include <string>

namespace textrix {

struct QueryParseError {
  // In their fixed order.
  enum class Kind : std::uint8_t {
    SyntaxError,                       // "Syntax Error: {text}"
    UnsupportedQuery,                  // "Unsupported query: {text}"
    FieldDoesNotExist,                 // "Field does not exist: '{field}'"
    ExpectedInt,                       // "Expected a valid integer: '{text}'" (text: the error's debug form)
    ExpectedBase64,                    // "Expected base64: '{text}'"
    ExpectedFloat,                     // "Expected a valid floating-point number: '{text}'"
    ExpectedBool,                      // "Expected a bool value: '{text}'"
    AllButQueryForbidden,              // "Invalid query: Only excluding terms given"
    NoDefaultFieldDeclared,            // "No default field declared and no field specified in query"
    FieldNotIndexed,                   // "The field '{field}' is not declared as indexed"
    FieldDoesNotHavePositionsIndexed,  // "The field '{field}' does not have positions indexed"
    PhrasePrefixRequiresAtLeastTwoTerms,  // "The phrase '{text:?}' does not produce at least two terms using
                                          // the tokenizer '{tokenizer:?}'"
    UnknownTokenizer,        // "The tokenizer '{tokenizer:?}' for the field '{field:?}' is unknown"
    RangeMustNotHavePhrase,  // "A range query cannot have a phrase as one of the bounds"
    DateFormatError,         // "The date field has an invalid format"
    FacetFormatError,        // "The facet field is malformed: {text}"
    IpFormatError,           // "The ip field is malformed: {text}"
  };

  Kind kind = Kind::SyntaxError;
  std::string text;       // the query, a message, or an error's debug form, by kind
  std::string field;      // field name, where the kind has one
  std::string tokenizer;  // PhrasePrefixRequiresAtLeastTwoTerms, UnknownTokenizer

  static QueryParseError of(Kind kind, std::string text = {}) { return {kind, std::move(text), {}, {}}; }
  static QueryParseError about_field(Kind kind, std::string field) {
    return {kind, {}, std::move(field), {}};
  }

  std::string display() const;
  friend bool operator==(const QueryParseError&, const QueryParseError&) = default;
};

}  // namespace textrix
