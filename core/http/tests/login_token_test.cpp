/*
 * Signs, decodes and refuses HS256 login tokens, and checks the file that keeps the signing
 * secret. Tokens come from the signer itself, from a small HMAC helper that can pair a chosen
 * header and payload with a digest, and from libjwt as a second implementation; decode_login_token
 * must then give claims or one exact TokenError. Tests that hinge on a second replace now_seconds
 * with a fixed clock, while the broad table uses times far from the present.
 */
#include "core/http/login_token.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include "base/testing/temp_dir.hpp"
#include "core/http/text_codec.hpp"

extern "C" {
#include <jwt.h>
}

namespace vandrelle::http {
namespace {

// The text itself is the key, 64 bytes long, not hex for 32 bytes; the helper and libjwt both get
// its data() and size().
constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Builds a token from raw header and payload texts, signed with the given digest.
std::string forge(std::string_view header, std::string_view payload, std::string_view secret,
                  const EVP_MD* md = EVP_sha256()) {
  // The HMAC covers the encoded header and payload with their dot, not the JSON texts. The
  // header's alg is not consulted, so a case can name one algorithm and sign with another.
  std::string input = base64url_encode(header) + "." + base64url_encode(payload);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(md, secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest, &length);
  return input + "." + base64url_encode(std::string(reinterpret_cast<char*>(digest), length));
}

TEST(LoginTokenTest, SignsTheFixedFormAndDecodesIt) {
  // No exp is given, so the signer adds it: 1734922434 + 2592000 (30 days) = 1737514434, the
  // number in the payload text below.
  const std::string token = sign_login_token({"admin", 1734922434}, kSecret);
  TokenValidation at_issue = make_token_validation();
  at_issue.now_seconds = [] { return std::int64_t{1734922434}; };
  const auto first_dot = token.find('.');
  EXPECT_EQ(base64url_decode(token.substr(0, first_dot)),
            std::optional<std::string>(R"({"typ":"JWT","alg":"HS256"})"));
  // The payload lies between the first and last dot, hence the minus one in the length. Comparing
  // text instead of parsed JSON pins the key order and the lack of spaces too.
  EXPECT_EQ(base64url_decode(token.substr(first_dot + 1, token.rfind('.') - first_dot - 1)),
            std::optional<std::string>(R"({"username":"admin","iat":1734922434,"exp":1737514434})"));
  const auto claims = decode_login_token(token, kSecret, at_issue);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->username, "admin");
  EXPECT_EQ(claims->iat, 1734922434);
  EXPECT_EQ(claims->exp, 1734922434 + kLoginTokenLifetimeSeconds);
  EXPECT_EQ(sign_login_token({"admin", 1734922434}, kSecret), token);  // same second, same token
}

TEST(LoginTokenTest, DecodeTable) {
  const std::string hs256 = R"({"typ":"JWT","alg":"HS256"})";
  struct Case {
    std::string name;
    std::string token;
    std::optional<TokenError> error;
  };
  const std::string good = sign_login_token({"admin", 5, 99999999999}, kSecret);
  // The HS512 row is correctly signed with this secret, so only its algorithm is at fault. A
  // string or list aud is refused but a number is ignored, and nbf, iss, sub and extra claims have
  // no effect. iat must be present and an integer, though it may be negative, and a repeated claim
  // is refused. An exp of 1e300 counts as far ahead instead of overflowing into the past. "e30" is
  // "{}" encoded. Padding on the signature gives a signature error, not malformed.
  const Case cases[] = {
      {"good", good, std::nullopt},
      {"bearer prefix", "Bearer " + good, TokenError::malformed},
      {"other secret", sign_login_token({"admin", 5, 99999999999}, "other"), TokenError::signature},
      {"HS512", forge(R"({"alg":"HS512"})", R"({"username":"a","iat":1})", kSecret, EVP_sha512()),
       TokenError::algorithm},
      {"none", forge(R"({"alg":"none"})", R"({"username":"a","iat":1})", kSecret), TokenError::malformed},
      {"exp in the past", forge(hs256, R"({"username":"a","iat":1,"exp":2})", kSecret), TokenError::expired},
      {"exp as text", forge(hs256, R"({"username":"a","iat":1,"exp":"99999999999"})", kSecret),
       TokenError::malformed},
      {"exp far ahead", forge(hs256, R"({"username":"a","iat":1,"exp":1e300})", kSecret), std::nullopt},
      {"nbf in the future", forge(hs256, R"({"username":"a","iat":1,"nbf":99999999999})", kSecret),
       std::nullopt},
      {"iss and sub", forge(hs256, R"({"username":"a","iat":1,"iss":"x","sub":"y"})", kSecret), std::nullopt},
      {"aud string", forge(hs256, R"({"username":"a","iat":1,"aud":"x"})", kSecret), TokenError::audience},
      {"aud list", forge(hs256, R"({"username":"a","iat":1,"aud":["x"]})", kSecret), TokenError::audience},
      {"aud number", forge(hs256, R"({"username":"a","iat":1,"aud":5})", kSecret), std::nullopt},
      {"no iat", forge(hs256, R"({"username":"a"})", kSecret), TokenError::malformed},
      {"iat fraction", forge(hs256, R"({"username":"a","iat":1.5})", kSecret), TokenError::malformed},
      {"iat text", forge(hs256, R"({"username":"a","iat":"1"})", kSecret), TokenError::malformed},
      {"negative iat", forge(hs256, R"({"username":"a","iat":-7})", kSecret), std::nullopt},
      {"array payload", forge(hs256, R"(["a",1])", kSecret), TokenError::malformed},
      {"repeated claim", forge(hs256, R"({"username":"a","iat":1,"iat":2})", kSecret), TokenError::malformed},
      {"extra claim", forge(hs256, R"({"username":"a","iat":1,"role":{"x":[1]}})", kSecret), std::nullopt},
      {"two parts", good.substr(0, good.rfind('.')), TokenError::malformed},
      {"four parts", "e30." + good, TokenError::malformed},
      {"padded signature", good + "=", TokenError::signature},
  };
  for (const auto& c : cases) {
    const auto result = decode_login_token(c.token, kSecret, make_token_validation());
    if (c.error) {
      // ASSERT leaves the whole test on failure, so error() is not read from a result that holds
      // claims.
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(result) << c.name;
    }
  }
}

// Tokens minted by an independent JWT library, checked at a fixed "now": the lifetime rule with
// its 60-second leeway, and the algorithm and audience refusals, as another implementation writes
// those tokens (key order, "typ", number forms of its own).
TEST(LoginTokenTest, IndependentMinterTable) {
  constexpr std::int64_t kNow = 1800000000;
  TokenValidation validation = make_token_validation();
  validation.now_seconds = [] { return kNow; };
  struct Case {
    std::string name;
    jwt_alg_t alg;
    std::string grants;  // extra claims as a JSON object, merged over username and iat
    std::optional<TokenError> error;
  };
  // The leeway bound is inclusive: exp 1799999940 + 60 equals the clock's 1800000000 and passes,
  // while 1799999939 + 60 falls one second short and is expired. A token without exp is accepted.
  const Case cases[] = {
      {"no exp", JWT_ALG_HS256, "{}", std::nullopt},
      {"exp ahead", JWT_ALG_HS256, R"({"exp":1800003600})", std::nullopt},
      {"exp 30 s past", JWT_ALG_HS256, R"({"exp":1799999970})", std::nullopt},
      {"exp 60 s past", JWT_ALG_HS256, R"({"exp":1799999940})", std::nullopt},
      {"exp 61 s past", JWT_ALG_HS256, R"({"exp":1799999939})", TokenError::expired},
      {"exp two minutes past", JWT_ALG_HS256, R"({"exp":1799999880})", TokenError::expired},
      {"HS512", JWT_ALG_HS512, "{}", TokenError::algorithm},
      {"none", JWT_ALG_NONE, "{}", TokenError::malformed},
      {"aud string", JWT_ALG_HS256, R"({"aud":"vandrelle"})", TokenError::audience},
      {"aud list", JWT_ALG_HS256, R"({"aud":["a","b"]})", TokenError::audience},
      {"nbf ahead", JWT_ALG_HS256, R"({"nbf":1900000000})", std::nullopt},
  };
  for (const Case& c : cases) {
    jwt_t* jwt = nullptr;
    ASSERT_EQ(jwt_new(&jwt), 0);
    ASSERT_EQ(jwt_add_grant(jwt, "username", "admin"), 0);
    ASSERT_EQ(jwt_add_grant_int(jwt, "iat", kNow - 3600), 0);
    ASSERT_EQ(jwt_add_grants_json(jwt, c.grants.c_str()), 0) << c.name;
    const auto* key = reinterpret_cast<const unsigned char*>(kSecret.data());
    // libjwt rejects a key given together with the "none" algorithm, so that row passes a null key
    // and length 0.
    ASSERT_EQ(jwt_set_alg(jwt, c.alg, c.alg == JWT_ALG_NONE ? nullptr : key,
                          c.alg == JWT_ALG_NONE ? 0 : static_cast<int>(kSecret.size())),
              0)
        << c.name;
    // The returned text is heap memory owned by the caller, so it is copied into a std::string
    // before being freed.
    char* minted = jwt_encode_str(jwt);
    ASSERT_NE(minted, nullptr) << c.name;
    const std::string token(minted);
    std::free(minted);
    jwt_free(jwt);
    const auto result = decode_login_token(token, kSecret, validation);
    if (c.error) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(result) << c.name;
      EXPECT_EQ(result->username, "admin");
    }
  }
  // Our own tokens read back by the independent library with the same key.
  const std::string ours = sign_login_token({"admin", kNow}, kSecret);
  jwt_t* read = nullptr;
  // Given a key, jwt_decode also checks the signature, so a zero result covers both the token's
  // layout and its HMAC.
  ASSERT_EQ(jwt_decode(&read, ours.c_str(), reinterpret_cast<const unsigned char*>(kSecret.data()),
                       static_cast<int>(kSecret.size())),
            0);
  EXPECT_EQ(jwt_get_grant_int(read, "exp"), kNow + kLoginTokenLifetimeSeconds);
  jwt_free(read);
}

TEST(LoginTokenTest, SigningSecretFile) {
  const base::testing::TempDir temp("vandrelle-secret-");
  const auto dir = temp.path();
  const auto path = dir / "config" / "login_token.key";
  // This test does not make the config folder, so the first call has to create it along with the
  // file.
  const auto created = load_or_create_signing_secret(path);
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(created->size(), 64u);
  EXPECT_EQ(created->find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits; 0600 lets only the owner read or write the key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second call must read the stored secret back; a fresh one would invalidate tokens signed
  // before.
  EXPECT_EQ(load_or_create_signing_secret(path), created);
  // The temporary stream closes at the end of the statement, so the text is written out before the
  // next call reads it. Surrounding white space is cut, and a secret need not be 64 hex digits.
  std::ofstream(path) << "  my-secret\n";
  EXPECT_EQ(load_or_create_signing_secret(path).value_or(""), "my-secret");
  std::ofstream(path) << " \n";
  // White space alone counts as no secret, so a new one is generated instead of signing with an
  // empty key.
  const auto renewed = load_or_create_signing_secret(path);
  ASSERT_TRUE(renewed);
  EXPECT_NE(*renewed, *created);
  // A folder where the file should be: the secret cannot be made, and nothing of it is told.
  const auto blocked = dir / "blocked" / "login_token.key";
  std::filesystem::create_directories(blocked);
  const auto refused = load_or_create_signing_secret(blocked);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, SecretError::Kind::create);
  EXPECT_EQ(refused.error().message, "could not create " + blocked.string() + ": Is a directory");
}

}  // namespace
}  // namespace vandrelle::http
