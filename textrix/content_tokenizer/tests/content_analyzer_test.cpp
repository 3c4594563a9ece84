#include "textrix/content_tokenizer/content_analyzer.hpp"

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

TEST_F(ContentAnalyzerTest, TokensCarryBytesAndCharacterPositions) {
  struct Case {
    std::string text;
    std::string tokens;
  };
  const Case cases[] = {
      {"", ""},
      // A date: the whole word, then its digit groups at their own character positions.
      {"2024-01-02", "2024-01-02@0-10p0l10 2024@0-4p0l4 01@5-7p5l2 02@8-10p8l2 "},
      // Letter parts come from the segmenter, before the word; one-character parts give nothing.
      {"V1.2.3", "v1@0-2p0l2 v1.2.3@0-6p0l6 "},
      {"Tel 010-1234", "tel@0-3p0l3  @3-4p3l1 010-1234@4-12p4l8 010@4-7p4l3 1234@8-12p8l4 "},
      // Sub-words first, all positions counted in characters from the start of the text.
      {"abcdefghi 清华大学",
       "abcdefghi@0-9p0l9  @9-10p9l1 清华@10-16p10l2 华大@13-19p11l2 大学@16-22p12l2 清华大学@10-22p10l4 "},
      // Non-ASCII capitals are lower-cased through the buffer; offsets stay those of the input.
      {"ÄÖ", "ä@0-2p0l1 ö@2-4p1l1 "},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(analyze(*analyzer_, c.text)), c.tokens) << c.text;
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
  EXPECT_EQ(texts, (std::vector<std::string>{"北京", " ", "ab"}));
  EXPECT_FALSE(stream->advance());
}

TEST_F(ContentAnalyzerTest, TokenBeforeAdvanceStopsTheProcess) {
  auto stream = analyzer_->token_stream("北京");
  EXPECT_DEATH(stream->token(), "TokenStream not initialized. You should call advance\\(\\) at least once.");
}

}  // namespace
}  // namespace textrix::content_tokenizer
