/*
 * Checks the encoder and the strict decoder together: fixed vectors pin the text in both
 * directions, malformed texts must be refused, and random bytes of sizes 0 to 599 must survive the
 * round trip.
 */
#include "base/base64.hpp"

#include <random>

#include <gtest/gtest.h>

namespace vandrelle::base {
namespace {

TEST(Base64, StandardVectorsAndOnlyTheCanonicalFormDecodes) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe\xfd", "//79"},
  };
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(base64_decode_canonical(text), bytes) << text;
  }
  // Missing or misplaced padding, bits below the last byte, characters outside the alphabet.
  for (const char* bad :
       {"Zg=", "Zg", "Zh==", "Zm9=", "Z===", "====", "Zg==Zg==", "Zm 9v", "Zm-v", "Zm_v", "Zm9\n", "=Zm9"})
    EXPECT_FALSE(base64_decode_canonical(bad)) << bad;
}

TEST(Base64, EveryByteAndLengthRoundTrips) {
  // The fixed seed gives the same bytes on every run, so a failing size can be reproduced.
  std::mt19937 rng(64);
  for (std::size_t size = 0; size < 600; ++size) {
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    const std::string text = base64_encode(bytes);
    // Each started group of three bytes takes four characters: size 4 gives (4 + 2) / 3 * 4 = 8.
    ASSERT_EQ(text.size(), (size + 2) / 3 * 4);
    ASSERT_EQ(base64_decode_canonical(text), bytes) << size;
  }
}

}  // namespace
}  // namespace vandrelle::base
