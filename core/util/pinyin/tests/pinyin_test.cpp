#include "core/util/pinyin/pinyin.hpp"

#include <gtest/gtest.h>

namespace vandrelle::pinyin {
namespace {

TEST(PinyinTest, ConversionTable) {
  struct Case {
    const char* in;
    const char* full;
    const char* initials;
  };
  const Case cases[] = {
      {"", "", ""},
      {"plain ascii.txt", "plain ascii.txt", "plain ascii.txt"},
      {"中文abc", "zhongwenabc", "zwabc"},
      {"北京", "beijing", "bj"},
      {"重", "zhong", "z"},  // polyphonic characters keep their one table reading
      {"行", "xing", "x"},
      {"乐", "le", "l"},
      {"の", "の", "の"},        // kana: no reading, copied
      {"café", "café", "café"},  // accented Latin: copied, not transliterated
      {"报告-2024.docx", "baogao-2024.docx", "bg-2024.docx"},
      {"𠀀", "he", "h"},  // a supplementary-plane ideograph is in the table too
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_pinyin(c.in), c.full) << c.in;
    EXPECT_EQ(to_pinyin_initials(c.in), c.initials) << c.in;
  }
}

TEST(PinyinTest, ReadingsArePlainLowerAscii) {
  std::size_t with_reading = 0;
  for (char32_t cp = 0x3400; cp < 0xA000; ++cp) {
    const std::string_view r = reading_of(cp);
    if (r.empty()) continue;
    ++with_reading;
    for (char c : r) ASSERT_TRUE(c >= 'a' && c <= 'z') << std::hex << static_cast<unsigned>(cp) << " " << r;
  }
  // The unified block alone has over 20,000 characters; a table that lost most of them is broken.
  EXPECT_GT(with_reading, 20000u);
  EXPECT_EQ(reading_of(U'a'), "");
  EXPECT_EQ(reading_of(0x10FFFF), "");
}

}  // namespace
}  // namespace vandrelle::pinyin
