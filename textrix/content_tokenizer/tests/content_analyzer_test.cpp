#include "textrix/content_tokenizer/content_analyzer.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "textrix/src/tokenizer/tokenizer_manager.hpp"

namespace textrix::content_tokenizer {
namespace {

struct Expected {
  std::string text;
  std::size_t from;
  std::size_t to;
  std::size_t position;
  std::size_t position_length;
};

std::vector<Expected> analyze(Analyzer& analyzer, std::string_view text) {
  std::vector<Expected> out;
  auto stream = analyzer.token_stream(text);
  stream->process([&](const Token& t) {
    out.push_back({t.text, t.offset_from, t.offset_to, t.position, t.position_length});
  });
  return out;
}

std::string describe(const std::vector<Expected>& tokens) {
  std::string s;
  for (const auto& t : tokens)
    s += t.text + "@" + std::to_string(t.from) + "-" + std::to_string(t.to) + "p" +
         std::to_string(t.position) + "l" + std::to_string(t.position_length) + " ";
  return s;
}

class ContentAnalyzerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = ContentAnalyzer::create();
    if (!a) GTEST_SKIP() << "segmenter data not installed: " << a.error().message;
    analyzer_ = std::move(*a);
  }
  std::unique_ptr<ContentAnalyzer> analyzer_;
};

TEST_F(ContentAnalyzerTest, TokensCarryBytesAndWordPositions) {
  struct Case {
    std::string text;
    std::string tokens;
  };
  const Case cases[] = {
      {"", ""},
      {" ,;\n\t", ""},
      // A joined word: the whole, then every part at its place, each followed by the joined runs
      // that start with it; one position per part.
      {"2024-01-02",
       "2024-01-02@0-10p0l3 2024@0-4p0l1 2024-01@0-7p0l2 01@5-7p1l1 01-02@5-10p1l2 "
       "02@8-10p2l1 "},
      {"V1.2.3 next",
       "v1.2.3@0-6p0l3 v1@0-2p0l1 v1.2@0-4p0l2 2@3-4p1l1 2.3@3-6p1l2 3@5-6p2l1 "
       "next@7-11p3l1 "},
      // Parts with digits are parts like any other: "8" and "UTF-8" of a locale name.
      {"LANG=en_US.UTF-8",
       "lang@0-4p0l1 en_us.utf-8@5-16p1l4 en@5-7p1l1 en_us@5-10p1l2 "
       "en_us.utf@5-14p1l3 us@8-10p2l1 us.utf@8-14p2l2 us.utf-8@8-16p2l3 "
       "utf@11-14p3l1 utf-8@11-16p3l2 8@15-16p4l1 "},
      {"UTF-8-kodiert",
       "utf-8-kodiert@0-13p0l3 utf@0-3p0l1 utf-8@0-5p0l2 8@4-5p1l1 8-kodiert@4-13p1l2 "
       "kodiert@6-13p2l1 "},
      // Past eight parts the word is kept as its runs of up to eight parts.
      {"a.b.c.d.e.f.g.h.i",
       "a@0-1p0l1 a.b@0-3p0l2 a.b.c@0-5p0l3 a.b.c.d@0-7p0l4 a.b.c.d.e@0-9p0l5 a.b.c.d.e.f@0-11p0l6 "
       "a.b.c.d.e.f.g@0-13p0l7 a.b.c.d.e.f.g.h@0-15p0l8 b@2-3p1l1 b.c@2-5p1l2 b.c.d@2-7p1l3 "
       "b.c.d.e@2-9p1l4 b.c.d.e.f@2-11p1l5 b.c.d.e.f.g@2-13p1l6 b.c.d.e.f.g.h@2-15p1l7 "
       "b.c.d.e.f.g.h.i@2-17p1l8 c@4-5p2l1 c.d@4-7p2l2 c.d.e@4-9p2l3 c.d.e.f@4-11p2l4 "
       "c.d.e.f.g@4-13p2l5 c.d.e.f.g.h@4-15p2l6 c.d.e.f.g.h.i@4-17p2l7 d@6-7p3l1 d.e@6-9p3l2 "
       "d.e.f@6-11p3l3 d.e.f.g@6-13p3l4 d.e.f.g.h@6-15p3l5 d.e.f.g.h.i@6-17p3l6 e@8-9p4l1 "
       "e.f@8-11p4l2 e.f.g@8-13p4l3 e.f.g.h@8-15p4l4 e.f.g.h.i@8-17p4l5 f@10-11p5l1 f.g@10-13p5l2 "
       "f.g.h@10-15p5l3 f.g.h.i@10-17p5l4 g@12-13p6l1 g.h@12-15p6l2 g.h.i@12-17p6l3 h@14-15p7l1 "
       "h.i@14-17p7l2 i@16-17p8l1 "},
      {"Tel 010-1234", "tel@0-3p0l1 010-1234@4-12p1l2 010@4-7p1l1 1234@8-12p2l1 "},
      // Han keeps a position per character, so its sub-words sit where they start.
      {"abcdefghi 清华大学",
       "abcdefghi@0-9p0l1 清华@10-16p1l2 华大@13-19p2l2 大学@16-22p3l2 清华大学@10-22p1l4 "},
      // Non-ASCII capitals are lower-cased through the buffer; offsets stay those of the input.
      {"ÄÖ", "äö@0-4p0l1 "},
      // A symbol is a token of its own that takes no position; punctuation gives none.
      {"5 € (net)", "5@0-1p0l1 €@2-5p1l1 net@7-10p1l1 "},
      // Thai has no spaces: ICU's word break finds the words.
      {"ภาษาไทย", "ภาษา@0-12p0l1 ไทย@12-21p1l1 "},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(analyze(*analyzer_, c.text)), c.tokens) << c.text;
}

// Every word of an alphabetic script is one token, lower-cased; Han is cut by the segmenter.
TEST_F(ContentAnalyzerTest, WordsOfEveryScriptStayWhole) {
  struct Case {
    const char* language;
    std::string text;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"French",
       "Où est le café? L'été naïve à Noël",
       {"où", "est", "le", "café", "l", "été", "naïve", "à", "noël"}},
      {"German", "Grüße aus Köln, Straße Äpfel", {"grüße", "aus", "köln", "straße", "äpfel"}},
      {"Spanish", "¿Mañana? Sí, señor Ángel", {"mañana", "sí", "señor", "ángel"}},
      {"Polish", "Zażółć gęślą jaźń Łódź", {"zażółć", "gęślą", "jaźń", "łódź"}},
      {"Russian", "Съешь ещё этих мягких булок", {"съешь", "ещё", "этих", "мягких", "булок"}},
      {"Greek", "Γειά σου Κόσμε ΟΔΥΣΣΕΑΣ", {"γειά", "σου", "κόσμε", "οδυσσεασ"}},
      {"Vietnamese", "Tiếng Việt có dấu, Hà Nội", {"tiếng", "việt", "có", "dấu", "hà", "nội"}},
      {"Chinese and Latin",
       "我来到北京清华大学 Café Köln report",
       {"我", "来到", "北京", "清华", "华大", "大学", "清华大学", "café", "köln", "report"}},
      {"Chinese next to a Latin word", "使用Köln的地图", {"使用", "köln", "的", "地图"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const Expected& t : analyze(*analyzer_, c.text)) got.push_back(t.text);
    EXPECT_EQ(got, c.words) << c.language << ": " << c.text;
  }
}

// A letter written with a combining mark is the same word as its precomposed spelling, at query
// and at index time alike; the offsets are those of the text as given.
TEST_F(ContentAnalyzerTest, ComposedAndDecomposedSpellingsAreOneWord) {
  const std::string composed = "Bünemann";
  const std::string decomposed = "Bu\xCC\x88nemann";
  EXPECT_EQ(describe(analyze(*analyzer_, composed)), "bünemann@0-9p0l1 ");
  EXPECT_EQ(describe(analyze(*analyzer_, decomposed)), "bünemann@0-10p0l1 ");
  const auto mixed = analyze(*analyzer_, decomposed + " und " + composed + " 北京");
  ASSERT_EQ(mixed.size(), 4u);
  EXPECT_EQ(mixed[0].text, mixed[2].text);
  EXPECT_EQ(mixed[2].from, 15u);
  EXPECT_EQ(mixed[3].from, 25u);
  EXPECT_EQ(mixed[3].position, 3u);
}

// Whatever separates two words, they are one position apart, so a phrase matches however it
// was spaced.
TEST_F(ContentAnalyzerTest, AnyRunOfSeparatorsIsOneStep) {
  for (const std::string text : {"annual report", "annual  report", "annual\n    report", "annual, report",
                                 "annual —\r\n\treport", "ANNUAL\u3000report"}) {
    const auto tokens = analyze(*analyzer_, text);
    ASSERT_EQ(tokens.size(), 2u) << text;
    EXPECT_EQ(tokens[0].position, 0u) << text;
    EXPECT_EQ(tokens[1].text, "report");
    EXPECT_EQ(tokens[1].position, 1u) << text;
  }
}

TEST_F(ContentAnalyzerTest, CopiesAndRegistryServeTheSameTokens) {
  TokenizerManager manager = default_tokenizer_manager();
  manager.register_analyzer(std::string(kContentAnalyzerName), analyzer_->clone_boxed());
  auto from_registry = manager.get(kContentAnalyzerName);
  ASSERT_NE(from_registry, nullptr);
  const std::string text = "我来到北京清华大学, HELLO World";
  EXPECT_EQ(describe(analyze(*from_registry, text)), describe(analyze(*analyzer_, text)));
  // The analyzer is reusable: a second stream gives the same tokens.
  EXPECT_EQ(describe(analyze(*analyzer_, text)), describe(analyze(*analyzer_, text)));
}

TEST_F(ContentAnalyzerTest, NextWalksTheListOnce) {
  auto stream = analyzer_->token_stream("北京 AB");
  std::vector<std::string> texts;
  while (const Token* t = stream->next()) texts.push_back(t->text);
  EXPECT_EQ(texts, (std::vector<std::string>{"北京", "ab"}));
  EXPECT_FALSE(stream->advance());
}

TEST_F(ContentAnalyzerTest, TokenBeforeAdvanceStopsTheProcess) {
  auto stream = analyzer_->token_stream("北京");
  EXPECT_DEATH(stream->token(), "TokenStream not initialized. You should call advance\\(\\) at least once.");
}

// The analyzer over a segmenter that holds only the words without Han characters gives every text
// without them the tokens it gives over the whole list, without loading the list.
TEST(ContentAnalyzerOpenedTest, TextsWithoutHanCharactersNeedNoWordList) {
  const std::filesystem::path data(ChineseSegmenter::kDefaultDataDir);
  auto loaded = ChineseSegmenter::load(data);
  if (!loaded) GTEST_SKIP() << "segmenter data not installed";
  auto opened = ChineseSegmenter::open(data);
  ASSERT_TRUE(opened) << opened.error().message;
  ContentAnalyzer over_loaded(**loaded);
  ContentAnalyzer over_opened(**opened);
  const std::string texts[] = {
      "LANG=en_US.UTF-8 C++ c# AT&T v1.2.3 50%",
      "Gru\xcc\x88\xc3\x9f"
      "e, Ελληνικά, русский € 🙂",  // a decomposed ü: composed first
      "ภาษาไทยไม่มีช่องว่าง かな カナ 한국어",
  };
  for (const std::string& text : texts)
    EXPECT_EQ(describe(analyze(over_opened, text)), describe(analyze(over_loaded, text))) << text;
  EXPECT_FALSE((*opened)->whole_list_loaded());
  const std::string han = "C++ 程序员在北京";
  EXPECT_EQ(describe(analyze(over_opened, han)), describe(analyze(over_loaded, han)));
  EXPECT_TRUE((*opened)->whole_list_loaded());
}

}  // namespace
}  // namespace textrix::content_tokenizer
