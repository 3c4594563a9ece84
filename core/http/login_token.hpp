// Login tokens: HS256-signed JSON Web Tokens in compact form whose claims are {"username", "iat"}.
// A token has no lifetime of its own; it stops passing when the account's password changes
// (`last_password_change` reaches its "iat") or the signing secret is replaced.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vandrelle::http {

struct JwtClaims {
  std::string username;
  std::int64_t iat = 0;  // seconds since the Unix epoch, UTC
};

// Why a token was refused. Callers answer 401 for every kind and never tell them apart.
enum class TokenError { malformed, algorithm, signature, audience };

// The fixed validation settings: HS256 only, signature always checked, no required claim, "exp" and
// "nbf" not checked, leeway 60 s (without effect), audience check on with no expected audience.
struct TokenValidation {
  std::string_view algorithm = "HS256";
  std::int64_t leeway_seconds = 60;
  bool validate_exp = false;
  bool validate_nbf = false;
  bool validate_aud = true;
};
// Built once per process on first use; thread-safe.
const TokenValidation& make_token_validation();

// Signs {"typ":"JWT","alg":"HS256"} and the claims ("username" first, "iat" second).
std::string sign_login_token(const JwtClaims& claims, std::string_view secret);

// Verifies the token exactly as given (no "Bearer " is removed) and reads its claims.
// Thread-safe; no logging, no message text.
std::expected<JwtClaims, TokenError> decode_login_token(std::string_view token, std::string_view secret,
                                                        const TokenValidation& validation);

// Reads the signing secret from `path` ("config/login_token.key"): the file's bytes with white space
// trimmed at both ends. When the file is missing or blank it is created (owner-only, 0600) with 32
// bytes from the system's secure random source as 64 lower-case hex characters. The error text
// never contains the secret.
std::expected<std::string, std::string> load_or_create_signing_secret(const std::filesystem::path& path);

// Constant-time comparison of two byte strings (the length may leak, the content does not).
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace vandrelle::http
