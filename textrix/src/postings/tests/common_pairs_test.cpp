// The look-up of common words that decides, for every token indexed, whether it can start or end
// a pair term: it must find exactly the listed words, whatever their length, and nothing that
// only shares bytes with one.
#include "textrix/src/postings/common_pairs.hpp"

#include <string>

#include <gtest/gtest.h>

namespace textrix {
namespace {

TEST(CommonWordsTest, FindsExactlyTheListedWords) {
  ASSERT_GT(common_word_count(), 200u);
  for (std::size_t id = 0; id < common_word_count(); ++id) {
    const std::string_view w = common_word(static_cast<int>(id));
    EXPECT_EQ(common_word_id(w), static_cast<int>(id)) << w;
  }
  struct Case {
    std::string word;
    bool listed;
  };
  const Case cases[] = {
      // Every length the packed key takes, 1 to 8 bytes, and words around them.
      {"a", true},
      {"of", true},
      {"the", true},
      {"that", true},
      {"their", true},
      {"should", true},
      {"because", true},
      {"zwischen", false},
      {"th", false},
      {"then", true},
      {"thenx", false},
      {"xthe", false},
      {"The", false},  // listed words are lower-cased, as the tokenizers give them
      {"für", true},
      {"über", true},
      {"été", true},
      {"también", true},
      {"fur", false},
      // Nine bytes or more is never listed, whatever its start.
      {"therefore", false},
      {"withwithwith", false},
      // Zero bytes pad the key: a word ending in one must not pass for the shorter word.
      {std::string("a\0", 2), false},
      {std::string("the\0\0", 5), false},
      {std::string("\0", 1), false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(common_word_id(c.word) >= 0, c.listed);
  }
}

}  // namespace
}  // namespace textrix
