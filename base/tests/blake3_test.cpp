#include "base/blake3.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace vandrelle::base {
namespace {

// The published test input: byte i is i mod 251.
std::string pattern(std::size_t n) {
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

TEST(Blake3, KnownDigests) {
  struct Case {
    std::string input;
    const char* hex;
  };
  const Case cases[] = {
      {"", "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {pattern(1), "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
      {"abc", "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"},
  };
  for (const Case& c : cases) EXPECT_EQ(blake3_hex(c.input), c.hex) << "length " << c.input.size();
}

// Every way of cutting the input gives the one-shot digest, around block (64) and chunk (1024)
// boundaries and across several tree levels; and no two lengths share a digest.
TEST(Blake3, StreamedEqualsOneShotAtEveryBoundary) {
  const std::size_t lengths[] = {0,    1,    63,   64,   65,    127,   128,   129,   1023,  1024,
                                 1025, 2047, 2048, 2049, 3071,  3072,  3073,  4095,  4096,  4097,
                                 5120, 8192, 8193, 9217, 16384, 16385, 31745, 65536, 65537, (1u << 20) + 5};
  // Pieces of up to 8 KiB never meet the eight-chunk path that one long update takes; 9000 mixes both.
  const std::size_t pieces[] = {1, 3, 63, 64, 65, 1000, 1023, 1024, 1025, 4096, 9000};
  std::set<std::string> seen;
  for (std::size_t n : lengths) {
    const std::string input = pattern(n);
    const std::string whole = blake3_hex(input);
    EXPECT_TRUE(seen.insert(whole).second) << "length " << n;
    for (std::size_t piece : pieces) {
      Blake3 hasher;
      for (std::size_t at = 0; at < n; at += piece) hasher.update(std::string_view(input).substr(at, piece));
      EXPECT_EQ(hasher.finalize_hex(), whole) << "length " << n << " piece " << piece;
    }
    // Split once at every byte near the chunk boundaries.
    for (std::size_t cut : {std::size_t{1023}, std::size_t{1024}, std::size_t{1025}, std::size_t{2048}}) {
      if (cut > n) continue;
      Blake3 hasher;
      hasher.update(std::string_view(input).substr(0, cut));
      const std::string early = hasher.finalize_hex();  // finalize leaves the hasher usable
      EXPECT_EQ(early, blake3_hex(input.substr(0, cut)));
      hasher.update(std::string_view(input).substr(cut));
      EXPECT_EQ(hasher.finalize_hex(), whole) << "length " << n << " cut " << cut;
    }
  }
}

}  // namespace
}  // namespace vandrelle::base
