// JSON parts of the login token, private to login_token.cpp.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/login_token.hpp"

namespace vandrelle::http {

// {"username":"...","iat":N}, compact, members in this order.
std::string write_claims_json(const JwtClaims& claims);
// The header's "alg" when the header is a JSON object naming a known JWS algorithm.
std::optional<std::string> read_header_algorithm(std::string_view header_json);
// The claims of a payload: an object with a text "username" and an i64 "iat", each once; a string
// or list-of-strings "aud" refuses the token while audience checking is on.
std::expected<JwtClaims, TokenError> read_claims(std::string_view payload_json,
                                                 const TokenValidation& validation);

}  // namespace vandrelle::http
