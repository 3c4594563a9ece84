// `RegexQuery`: the documents holding a term of one field that a regular expression matches as
// a whole (see `RegexAutomaton` for the syntax). The pattern is compiled once, when the query is
// made, and shared by every clone and weight. Every match scores the boost.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "textrix/src/query/query.hpp"
#include "textrix/src/query/regex_automaton.hpp"

namespace textrix {

class RegexQuery final : public Query {
 public:
  RegexQuery(std::shared_ptr<const RegexAutomaton> regex, std::uint32_t field)
      : regex_(std::move(regex)), field_(field) {}
  // Compiles `pattern` under the 10 MiB limit; InvalidArgument "RegexQueryError: " and the
  // compiler's message when it does not compile within it.
  static TextrixResult<RegexQuery> from_pattern(std::string_view pattern, std::uint32_t field);

  QueryPtr box_clone() const override { return std::make_unique<RegexQuery>(*this); }
  // RegexQuery { regex: "pattern", field: n }
  std::string debug() const override;
  // An `AutomatonWeight` sharing the compiled automaton; never fails.
  TextrixResult<WeightPtr> weight(const ScoringMode& mode) const override;

  std::uint32_t field() const { return field_; }
  const RegexAutomaton& regex() const { return *regex_; }

 private:
  std::shared_ptr<const RegexAutomaton> regex_;
  std::uint32_t field_;
};

}  // namespace textrix
