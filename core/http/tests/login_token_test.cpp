#include "core/http/login_token.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include "core/http/text_codec.hpp"

namespace vandrelle::http {
namespace {

constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Builds a token from raw header and payload texts, signed with the given digest.
std::string forge(std::string_view header, std::string_view payload, std::string_view secret,
                  const EVP_MD* md = EVP_sha256()) {
  std::string input = base64url_encode(header) + "." + base64url_encode(payload);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(md, secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest, &length);
  return input + "." + base64url_encode(std::string(reinterpret_cast<char*>(digest), length));
}

TEST(LoginTokenTest, SignsTheFixedFormAndDecodesIt) {
  const std::string token = sign_login_token({"admin", 1734922434}, kSecret);
  const auto first_dot = token.find('.');
  EXPECT_EQ(base64url_decode(token.substr(0, first_dot)),
            std::optional<std::string>(R"({"typ":"JWT","alg":"HS256"})"));
  EXPECT_EQ(base64url_decode(token.substr(first_dot + 1, token.rfind('.') - first_dot - 1)),
            std::optional<std::string>(R"({"username":"admin","iat":1734922434})"));
  const auto claims = decode_login_token(token, kSecret, make_token_validation());
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->username, "admin");
  EXPECT_EQ(claims->iat, 1734922434);
  EXPECT_EQ(sign_login_token({"admin", 1734922434}, kSecret), token);  // same second, same token
}

TEST(LoginTokenTest, DecodeTable) {
  const std::string hs256 = R"({"typ":"JWT","alg":"HS256"})";
  struct Case {
    std::string name;
    std::string token;
    std::optional<TokenError> error;
  };
  const std::string good = sign_login_token({"admin", 5}, kSecret);
  const Case cases[] = {
      {"good", good, std::nullopt},
      {"bearer prefix", "Bearer " + good, TokenError::malformed},
      {"other secret", sign_login_token({"admin", 5}, "other"), TokenError::signature},
      {"HS512", forge(R"({"alg":"HS512"})", R"({"username":"a","iat":1})", kSecret, EVP_sha512()),
       TokenError::algorithm},
      {"none", forge(R"({"alg":"none"})", R"({"username":"a","iat":1})", kSecret), TokenError::malformed},
      {"exp in the past", forge(hs256, R"({"username":"a","iat":1,"exp":2})", kSecret), std::nullopt},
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
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(result) << c.name;
    }
  }
}

TEST(LoginTokenTest, SigningSecretFile) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("vandrelle-secret-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const auto path = dir / "config" / "login_token.key";
  const auto created = load_or_create_signing_secret(path);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->size(), 64u);
  EXPECT_EQ(created->find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(load_or_create_signing_secret(path), created);
  std::ofstream(path) << "  my-secret\n";
  EXPECT_EQ(load_or_create_signing_secret(path).value_or(""), "my-secret");
  std::ofstream(path) << " \n";
  const auto renewed = load_or_create_signing_secret(path);
  ASSERT_TRUE(renewed);
  EXPECT_NE(*renewed, *created);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vandrelle::http
