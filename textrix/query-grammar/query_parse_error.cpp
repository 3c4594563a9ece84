/*
 * Formats a query error as a single message, taking the wording from `kind` alone and reading
 * `text`, `field` or `tokenizer` just where that kind's message has a place for it.
 */
#include "textrix/query-grammar/query_parse_error.hpp"

#include <fmt/format.h>

#include "textrix/common/debug_text.hpp"

namespace textrix {

std::string QueryParseError::display() const {
  switch (kind) {
    case Kind::SyntaxError:
      return "Syntax Error: " + text;
    case Kind::UnsupportedQuery:
      return "Unsupported query: " + text;
    case Kind::FieldDoesNotExist:
      return fmt::format("Field does not exist: '{}'", field);
    case Kind::ExpectedInt:
      // Here `text` is the debug form of the number parser's error, not the number the user typed:
      // an empty integer reads "Expected a valid integer: 'ParseIntError { kind: Empty }'".
      return fmt::format("Expected a valid integer: '{}'", text);
    case Kind::ExpectedBase64:
      return fmt::format("Expected base64: '{}'", text);
    case Kind::ExpectedFloat:
      return fmt::format("Expected a valid floating-point number: '{}'", text);
    case Kind::ExpectedBool:
      return fmt::format("Expected a bool value: '{}'", text);
    case Kind::AllButQueryForbidden:
      return "Invalid query: Only excluding terms given";
    case Kind::NoDefaultFieldDeclared:
      return "No default field declared and no field specified in query";
    case Kind::FieldNotIndexed:
      return fmt::format("The field '{}' is not declared as indexed", field);
    case Kind::FieldDoesNotHavePositionsIndexed:
      return fmt::format("The field '{}' does not have positions indexed", field);
    case Kind::PhrasePrefixRequiresAtLeastTwoTerms:
      // `debug_quote` supplies the debug form of both strings, which the message then sets in
      // single quotes; the simpler field messages insert the name as it stands.
      return fmt::format("The phrase '{}' does not produce at least two terms using the tokenizer '{}'",
                         debug_quote(text), debug_quote(tokenizer));
    case Kind::UnknownTokenizer:
      return fmt::format("The tokenizer '{}' for the field '{}' is unknown", debug_quote(tokenizer),
                         debug_quote(field));
    case Kind::RangeMustNotHavePhrase:
      return "A range query cannot have a phrase as one of the bounds";
    case Kind::DateFormatError:
      return "The date field has an invalid format";
    case Kind::FacetFormatError:
      return "The facet field is malformed: " + text;
    case Kind::IpFormatError:
      return "The ip field is malformed: " + text;
  }
  // Reached only if `kind` holds a value outside the enumeration, since the switch returns for
  // every enumerator; a new kind needs its own case or its message is empty.
  return {};
}

}  // namespace textrix
