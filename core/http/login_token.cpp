/*
 * Signs login tokens, checks them, and supplies the secret both steps need. Signing joins the
 * base64url header and payload with a dot and appends an HMAC over that text; decoding cuts the
 * token at its dots, recomputes the same HMAC and reads the claims only once it matches. The
 * secret is an argument of both, so a token passes only when the caller hands in the bytes it was
 * signed with. The HMAC context shared between calls carries no key and is copied for each use.
 */
#include "core/http/login_token.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/unique_fd.hpp"
#include "core/http/text_codec.hpp"
#include "core/http/token_claims.hpp"

namespace vandrelle::http {

namespace {

// The HMAC-SHA-256 implementation is looked up once per process: the one-shot HMAC() fetches the
// MAC and the digest from the provider table on every call, which was most of the cost of a token
// check. Each call copies a context that names the digest and sets its own key, so the secret is
// still taken per call and nothing keyed is shared between threads.
const EVP_MAC_CTX* hmac_sha256_template() {
  // Runs once, on the first call, and the context then lives until the process ends. It is null
  // when the fetch or the digest setting fails, so test it before copying.
  static EVP_MAC_CTX* const templ = [] {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    EVP_MAC_free(mac);  // the context keeps its own reference
    // A writable array, because the parameter constructor takes a non-const char*; the length 0
    // passed below makes it measure the string itself.
    char digest_name[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                                 OSSL_PARAM_construct_end()};
    if (ctx && EVP_MAC_CTX_set_params(ctx, params) != 1) {
      EVP_MAC_CTX_free(ctx);
      ctx = nullptr;
    }
    return ctx;
  }();
  return templ;
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  std::size_t length = 0;
  const EVP_MAC_CTX* templ = hmac_sha256_template();
  // Threads share the template, so the key goes into this private copy. The digest choice is
  // copied along, which is why the init below passes no parameters.
  EVP_MAC_CTX* ctx = templ ? EVP_MAC_CTX_dup(templ) : nullptr;
  const bool ok =
      ctx &&
      EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), nullptr) == 1 &&
      EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
      EVP_MAC_final(ctx, digest, &length, sizeof digest) == 1;
  EVP_MAC_CTX_free(ctx);
  // An empty result never equals a 32-byte signature, so a failure refuses the token.
  if (!ok) return {};
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

}  // namespace

const TokenValidation& make_token_validation() {
  static const TokenValidation validation;  // magic statics give the one-time initialisation
  return validation;
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so unequal lengths must be
  // turned away first.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string sign_login_token(const JwtClaims& claims, std::string_view secret) {
  std::string signing_input = base64url_encode(R"({"typ":"JWT","alg":"HS256"})");
  signing_input.push_back('.');
  JwtClaims issued = claims;
  // Example: iat 1700000000 without exp gives 1700000000 + 2592000 = 1702592000.
  if (!issued.exp) issued.exp = issued.iat + kLoginTokenLifetimeSeconds;
  signing_input += base64url_encode(write_claims_json(issued));
  // The HMAC covers the encoded text including its dot, so a check works on the received bytes and
  // never has to rebuild the JSON.
  const std::string signature = hmac_sha256(secret, signing_input);
  return signing_input + "." + base64url_encode(signature);
}

std::expected<JwtClaims, TokenError> decode_login_token(std::string_view token, std::string_view secret,
                                                        const TokenValidation& validation) {
  // Cut from the right: "h.p.s" gives the signature "s", then the signing input "h.p" splits into
  // "h" and "p". Any extra dot ends up in the header piece.
  const auto last_dot = token.rfind('.');
  if (last_dot == std::string_view::npos) return std::unexpected(TokenError::malformed);
  const std::string_view signing_input = token.substr(0, last_dot);
  const auto middle_dot = signing_input.rfind('.');
  if (middle_dot == std::string_view::npos) return std::unexpected(TokenError::malformed);
  const auto header = base64url_decode(signing_input.substr(0, middle_dot));
  if (!header) return std::unexpected(TokenError::malformed);
  const auto algorithm = read_header_algorithm(*header);
  if (!algorithm) return std::unexpected(TokenError::malformed);
  // The header's algorithm is only compared, never used to choose one: the check below is
  // HMAC-SHA-256 whatever the token names.
  if (*algorithm != validation.algorithm) return std::unexpected(TokenError::algorithm);
  const auto signature = base64url_decode(token.substr(last_dot + 1));
  // A signature that is not valid base64url is reported like a wrong one, not as malformed.
  if (!signature || !constant_time_equals(*signature, hmac_sha256(secret, signing_input))) {
    return std::unexpected(TokenError::signature);
  }
  // Decoded only after the signature matched, so read_claims sees nothing that was not signed with
  // this secret.
  const auto payload = base64url_decode(signing_input.substr(middle_dot + 1));
  if (!payload) return std::unexpected(TokenError::malformed);
  return read_claims(*payload, validation);
}

std::expected<std::string, SecretError> load_or_create_signing_secret(const std::filesystem::path& path) {
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::stringstream content;
      content << in.rdbuf();
      const std::string text = content.str();
      if (!trim(text).empty()) return std::string(trim(text));
    }
  }
  unsigned char random[32];
  std::size_t filled = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on from `filled` until all 32 are there.
  while (filled < sizeof random) {
    const ssize_t n = ::getrandom(random + filled, sizeof random - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return std::unexpected(
          SecretError{SecretError::Kind::random,
                      std::string("could not read the system's random source: ") + std::strerror(errno)});
    filled += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string secret;
  for (const unsigned char byte : random) {
    // High half first: the byte 0xAF becomes "af".
    secret.push_back(kHex[byte >> 4]);
    secret.push_back(kHex[byte & 15]);
  }
  // The error code keeps create_directories from throwing; a directory that could not be made
  // shows up as the failure of the open below.
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  // A blank file may already exist: truncate it, and narrow its permissions before writing.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) {
    const int err = errno;
    return std::unexpected(SecretError{SecretError::Kind::create,
                                       "could not create " + path.string() + ": " + std::strerror(err)});
  }
  // The mode given to open counts only for a file it creates, so an existing one needs fchmod. A
  // short write is a failure too, and fsync comes before the secret is handed out to sign
  // anything.
  const bool ok = ::fchmod(fd.get(), 0600) == 0 &&
                  ::write(fd.get(), secret.data(), secret.size()) == static_cast<ssize_t>(secret.size()) &&
                  ::fsync(fd.get()) == 0;
  // Saved first, since closing the descriptor may overwrite errno.
  const int saved = errno;
  fd.reset();
  if (!ok)
    return std::unexpected(SecretError{SecretError::Kind::write,
                                       "could not write " + path.string() + ": " + std::strerror(saved)});
  return secret;
}

}  // namespace vandrelle::http
