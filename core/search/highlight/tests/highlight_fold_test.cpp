#include "core/search/highlight/highlight_fold.hpp"

#include <gtest/gtest.h>

namespace vandrelle::search::highlight {
namespace {

TEST(HighlightFoldTest, FoldTable) {
  struct Case {
    char32_t in;
    char32_t expect;
  };
  const Case cases[] = {
      {U'A', U'a'},       {U'a', U'a'},       {0xFF21, 0xFF41},  // fullwidth A
      {0x00DF, 0x00DF},                                          // ß: upper case is "SS"
      {0x1E9E, 0x00DF},                                          // capital sharp s
      {0x017F, U's'},                                            // long s
      {0x03C2, 0x03C3},                                          // final sigma
      {0x212A, U'k'},                                            // Kelvin sign
      {0x2126, 0x03C9},                                          // Ohm sign
      {0x00B5, 0x03BC},                                          // micro sign
      {0x0130, 0x0130},                                          // İ: lower case is two code points
      {0x01C5, 0x01C6},                                          // titlecase dž
      {U'7', U'7'},       {U'-', U'-'},       {0x4E2D, 0x4E2D},  // 中
      {0x1F600, 0x1F600}, {0x10400, 0x10428},                    // Deseret, outside the BMP
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<std::uint32_t>(fold_highlight_char(c.in)), static_cast<std::uint32_t>(c.expect))
        << std::hex << static_cast<std::uint32_t>(c.in);
  }
}

}  // namespace
}  // namespace vandrelle::search::highlight
