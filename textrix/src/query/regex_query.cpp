/*
 * Compiles a pattern into a query, the one step that can fail; weights and debug text then read
 * the shared automaton without compiling again.
 */
#include "textrix/src/query/regex_query.hpp"

#include <fmt/format.h>

#include "textrix/src/query/automaton_weight.hpp"

namespace textrix {

TextrixResult<RegexQuery> RegexQuery::from_pattern(std::string_view pattern, std::uint32_t field) {
  auto compiled = RegexAutomaton::compile(pattern, kRegexSizeLimitBytes);
  if (!compiled)
    return std::unexpected(TextrixError::invalid_argument("RegexQueryError: " + compiled.error().text()));
  // The failure case has returned, so the dereference is valid and the pointer can be moved out.
  return RegexQuery(std::move(*compiled), field);
}

std::string RegexQuery::debug() const {
  return fmt::format("RegexQuery {{ regex: \"{}\", field: {} }}", regex_->pattern(), field_);
}

TextrixResult<WeightPtr> RegexQuery::weight(const ScoringMode&) const {
  return WeightPtr(std::make_unique<AutomatonWeight>(field_, regex_));
}

}  // namespace textrix
