#include "core/http/token_claims.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include "core/util/json/json.hpp"

namespace vandrelle::http {

namespace {

constexpr std::string_view kKnownAlgorithms[] = {"HS256", "HS384", "HS512", "ES256", "ES384", "RS256",
                                                 "RS384", "RS512", "PS256", "PS384", "PS512", "EdDSA"};

struct Header {
  std::optional<std::string> typ;
  std::string alg;
};

json::Status read_json(json::Reader& r, Header& out) {
  if (r.peek() != json::Kind::kObject) return std::unexpected(r.invalid_type("struct Header"));
  return json::read_record(r, "Header", {json::defaulted("typ", out.typ), json::required("alg", out.alg)});
}

// The payload as the decoder sees it: the two claims of the record plus the registered claims
// that validation looks at, kept raw so that their types are judged here.
struct Payload {
  std::string username;
  std::int64_t iat = 0;
  std::optional<json::RawValue> exp, nbf, sub, iss, aud;
};

json::Status read_json(json::Reader& r, Payload& out) {
  if (r.peek() != json::Kind::kObject) return std::unexpected(r.invalid_type("struct JwtClaims"));
  return json::read_record(
      r, "JwtClaims",
      {json::required("username", out.username), json::required("iat", out.iat),
       json::defaulted("exp", out.exp), json::defaulted("nbf", out.nbf), json::defaulted("sub", out.sub),
       json::defaulted("iss", out.iss), json::defaulted("aud", out.aud)});
}

std::int64_t system_now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "exp" is a NumericDate: any JSON number, fractions allowed (RFC 7519 section 2). Anything else
// makes the token malformed rather than lifetime-free, so a string "exp" cannot dodge the check.
std::optional<double> numeric_date(const json::RawValue& value) {
  json::Reader r = value.reader();
  auto number = r.read_number();
  if (!number) return std::nullopt;
  switch (number->type) {
    case json::Number::Type::kUnsigned:
      return static_cast<double>(number->u);
    case json::Number::Type::kSigned:
      return static_cast<double>(number->i);
    case json::Number::Type::kFloat:
      return number->f;
  }
  return std::nullopt;
}

bool is_string_or_string_list(const json::RawValue& value) {
  if (value.is_string()) return true;
  if (!value.is_array()) return false;
  std::vector<std::string> strings;
  json::Reader r = value.reader();
  return r.read(strings).has_value();
}

}  // namespace

std::string write_claims_json(const JwtClaims& claims) {
  json::Writer w;
  w.begin_object();
  w.member("username", claims.username);
  w.member("iat", claims.iat);
  if (claims.exp) w.member("exp", *claims.exp);
  w.end_object();
  return std::move(w).take();
}

std::optional<std::string> read_header_algorithm(std::string_view header_json) {
  auto header = json::parse<Header>(header_json);
  if (!header) return std::nullopt;
  if (std::find(std::begin(kKnownAlgorithms), std::end(kKnownAlgorithms), header->alg) ==
      std::end(kKnownAlgorithms)) {
    return std::nullopt;
  }
  return header->alg;
}

std::expected<JwtClaims, TokenError> read_claims(std::string_view payload_json,
                                                 const TokenValidation& validation) {
  auto payload = json::parse<Payload>(payload_json);
  if (!payload) return std::unexpected(TokenError::malformed);
  if (validation.validate_aud && payload->aud && is_string_or_string_list(*payload->aud)) {
    return std::unexpected(TokenError::audience);
  }
  std::optional<std::int64_t> exp;
  if (payload->exp) {
    const auto date = numeric_date(*payload->exp);
    if (!date) return std::unexpected(TokenError::malformed);
    if (validation.validate_exp) {
      const std::int64_t now = validation.now_seconds ? validation.now_seconds() : system_now_seconds();
      // Compared in double so that a huge "exp" cannot overflow; the leeway allows for clocks of
      // two machines that disagree a little.
      if (*date + static_cast<double>(validation.leeway_seconds) < static_cast<double>(now)) {
        return std::unexpected(TokenError::expired);
      }
    }
    if (*date >= -9.2e18 && *date <= 9.2e18) exp = static_cast<std::int64_t>(*date);
  }
  return JwtClaims{std::move(payload->username), payload->iat, exp};
}

}  // namespace vandrelle::http
