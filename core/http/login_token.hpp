// Login tokens: HS256-signed JSON Web Tokens in compact form whose claims are {"username", "iat",
// "exp"}. A token stops passing when its "exp" lies more than the leeway in the past, when the
// account's password changes (`last_password_change` reaches its "iat") or when the signing secret
// is replaced. Tokens without "exp" (issued before lifetimes existed) still decode.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vandrelle::http {

// How long a token of the login route stays valid: long enough that the desktop program and a
// browser tab are not sent back to the login every day, short enough that a copied token dies.
inline constexpr std::int64_t kLoginTokenLifetimeSeconds = 30LL * 24 * 60 * 60;

struct JwtClaims {
  std::string username;
  std::int64_t iat = 0;  // seconds since the Unix epoch, UTC
  // Seconds since the Unix epoch after which the token is refused. Signing without one gives
  // iat + kLoginTokenLifetimeSeconds; a decoded token without one has none.
  std::optional<std::int64_t> exp = std::nullopt;
};

// Why a token was refused. Callers answer 401 for every kind and never tell them apart.
enum class TokenError { malformed, algorithm, signature, audience, expired };

// The fixed validation settings: HS256 only, signature always checked, no required claim, "exp"
// checked when present (a number; refused once it lies more than the leeway in the past), "nbf" not
// checked, leeway 60 s, audience check on with no expected audience.
struct TokenValidation {
  std::string_view algorithm = "HS256";
  std::int64_t leeway_seconds = 60;
  bool validate_exp = true;
  bool validate_nbf = false;
  bool validate_aud = true;
  // The clock of the "exp" check, seconds since the Unix epoch; null reads the system clock.
  // Tests set a fixed one.
  std::int64_t (*now_seconds)() = nullptr;
};
// Built once per process on first use; thread-safe.
const TokenValidation& make_token_validation();

// Signs {"typ":"JWT","alg":"HS256"} and the claims ("username", "iat", "exp" in this order); an
// absent "exp" is written as iat + kLoginTokenLifetimeSeconds, so no issued token lives forever.
std::string sign_login_token(const JwtClaims& claims, std::string_view secret);

// Verifies the token exactly as given (no "Bearer " is removed) and reads its claims.
// Thread-safe; no logging, no message text.
std::expected<JwtClaims, TokenError> decode_login_token(std::string_view token, std::string_view secret,
                                                        const TokenValidation& validation);

// Why the signing secret could not be had; the message names the file and the system's cause.
struct SecretError {
  enum class Kind : std::uint8_t { random, create, write };
  Kind kind = Kind::create;
  std::string message;
  bool operator==(const SecretError&) const = default;
};

// Reads the signing secret from `path` ("config/login_token.key"): the file's bytes with white space
// trimmed at both ends. When the file is missing or blank it is created (owner-only, 0600) with 32
// bytes from the system's secure random source as 64 lower-case hex characters. The error text
// never contains the secret.
std::expected<std::string, SecretError> load_or_create_signing_secret(const std::filesystem::path& path);

// Constant-time comparison of two byte strings (the length may leak, the content does not).
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace vandrelle::http
