// PreTokenizedString: text whose tokens were produced outside the engine, and its compact JSON
// form {"text":..,"tokens":[{"offset_from":..,"offset_to":..,"position":..,"text":..,
// "position_length":..},..]}.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "textrix/common/textrix_error.hpp"
#include "textrix/src/schema/token.hpp"

namespace textrix {

struct PreTokenizedString {
  std::string text;
  std::vector<Token> tokens;
  friend bool operator==(const PreTokenizedString&, const PreTokenizedString&) = default;
};

// Compact JSON, keys in declared order, numbers as unsigned integers.
std::string pre_tokenized_to_json(const PreTokenizedString& value);

// Reads the object form (or a two-element array; each token an object or a five-element array).
// Other keys are skipped. Fails with an invalid argument whose text is "missing field `k`",
// "duplicate field `k`", a type error or "invalid JSON at byte N"; only white space may follow
// the value.
TextrixResult<PreTokenizedString> pre_tokenized_from_json(std::string_view json_text);

}  // namespace textrix
