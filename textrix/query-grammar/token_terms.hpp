// The terms of query text: callbacks that a token stream calls once per token (through its
// `process`), turning each token of the analyzed query text into the (position, term) pair the
// parser looks up and builds phrases from.
//
//   text field:        "s", the token's text
//   json_object field: "j", the JSON path of the dotted path (keys joined by 0x01), 0x00, "s",
//                      the token's text
//
// Neither fails; both only append to the caller's list.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "textrix/src/schema/field_type.hpp"
#include "textrix/src/schema/term.hpp"
#include "textrix/src/schema/token.hpp"

namespace textrix {

using PositionedTerms = std::vector<std::pair<std::uint64_t, Term>>;

// Appends (token position, the text term of `field` for the token's text).
void push_token_term(Field field, PositionedTerms& out, const Token& token);

// Appends (token position, the JSON term of `field` under `dotted_path` with the token's text as
// string value); `options` gives the expand-dots flag.
void push_json_token_term(Field field, std::string_view dotted_path, const JsonObjectOptions& options,
                          PositionedTerms& out, const Token& token);

}  // namespace textrix
