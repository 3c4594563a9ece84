// The token check of every protected request, side by side with libjwt's decode and verify of the
// same token under the same key. Both read the claims the check needs ("username", "iat", "exp").
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "core/http/login_token.hpp"

extern "C" {
#include <jwt.h>
}

namespace {

constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

const std::string& token() {
  static const std::string t = vandrelle::http::sign_login_token({"root", 1800000000}, kSecret);
  return t;
}

void BM_DecodeLoginToken(benchmark::State& state) {
  const auto& validation = vandrelle::http::make_token_validation();
  for (auto _ : state) {
    auto claims = vandrelle::http::decode_login_token(token(), kSecret, validation);
    if (!claims) state.SkipWithError("token refused");
    benchmark::DoNotOptimize(claims);
  }
}
BENCHMARK(BM_DecodeLoginToken);

void BM_LibjwtDecode(benchmark::State& state) {
  const auto* key = reinterpret_cast<const unsigned char*>(kSecret.data());
  for (auto _ : state) {
    jwt_t* jwt = nullptr;
    if (jwt_decode(&jwt, token().c_str(), key, static_cast<int>(kSecret.size())) != 0) {
      state.SkipWithError("libjwt refused the token");
      break;
    }
    const char* user = jwt_get_grant(jwt, "username");
    long iat = jwt_get_grant_int(jwt, "iat");
    long exp = jwt_get_grant_int(jwt, "exp");
    benchmark::DoNotOptimize(user);
    benchmark::DoNotOptimize(iat + exp);
    jwt_free(jwt);
  }
}
BENCHMARK(BM_LibjwtDecode);

}  // namespace

BENCHMARK_MAIN();
