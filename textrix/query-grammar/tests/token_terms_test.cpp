/*
 * Checks the position, field and exact bytes of the terms built from single tokens, for a text
 * field and for JSON paths. Tokens are made by hand instead of by a tokenizer, and each call
 * appends to a list whose entries are then compared with literal bytes. Literals catch a change of
 * encoding that a comparison of two built terms would miss.
 */
#include "textrix/query-grammar/token_terms.hpp"

#include <gtest/gtest.h>

namespace textrix {
namespace {

Token token(std::size_t position, std::string text) {
  Token t;
  t.position = position;
  t.text = std::move(text);
  return t;
}

std::vector<std::uint8_t> bytes_of(const Term& term) { return {term.bytes().begin(), term.bytes().end()}; }

TEST(TokenTermsTest, BuildsTheBytesOfTextAndJsonTerms) {
  PositionedTerms out;
  push_token_term(Field{3}, out, token(0, "hello"));
  push_token_term(Field{3}, out, token(1, "world"));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].first, 0u);
  EXPECT_EQ(out[0].second.field(), Field{3});
  // 0x73 is the letter s, which marks a string value, followed by the ASCII bytes of hello. The
  // field is not among these bytes, so it is checked separately.
  EXPECT_EQ(bytes_of(out[0].second), (std::vector<std::uint8_t>{0x73, 0x68, 0x65, 0x6C, 0x6C, 0x6F}));
  EXPECT_EQ(out[1].first, 1u);
  EXPECT_EQ(bytes_of(out[1].second), (std::vector<std::uint8_t>{0x73, 0x77, 0x6F, 0x72, 0x6C, 0x64}));

  PositionedTerms json;
  push_json_token_term(Field{5}, "title", JsonObjectOptions{}, json, token(2, "news"));
  ASSERT_EQ(json.size(), 1u);
  EXPECT_EQ(json[0].first, 2u);
  EXPECT_EQ(json[0].second.field(), Field{5});
  EXPECT_EQ(bytes_of(json[0].second), (std::vector<std::uint8_t>{0x6A, 0x74, 0x69, 0x74, 0x6C, 0x65, 0x00,
                                                                 0x73, 0x6E, 0x65, 0x77, 0x73}));

  // Nested keys are joined by 0x01; with expand-dots a dot inside a key splits it too.
  PositionedTerms nested;
  JsonObjectOptions expand;
  expand.expand_dots_enabled = true;
  // The C++ literal "a\\.b" is the path a\.b, whose escaped dot belongs to a single key. Only the
  // expand flag splits it, which makes the third term equal to the first.
  push_json_token_term(Field{5}, "a.b", JsonObjectOptions{}, nested, token(0, "x"));
  push_json_token_term(Field{5}, "a\\.b", JsonObjectOptions{}, nested, token(0, "x"));
  push_json_token_term(Field{5}, "a\\.b", expand, nested, token(0, "x"));
  EXPECT_EQ(bytes_of(nested[0].second), (std::vector<std::uint8_t>{0x6A, 'a', 0x01, 'b', 0x00, 0x73, 'x'}));
  EXPECT_EQ(bytes_of(nested[1].second), (std::vector<std::uint8_t>{0x6A, 'a', '.', 'b', 0x00, 0x73, 'x'}));
  EXPECT_EQ(bytes_of(nested[2].second), (std::vector<std::uint8_t>{0x6A, 'a', 0x01, 'b', 0x00, 0x73, 'x'}));

  // Synonyms at one position keep that position, in stream order.
  PositionedTerms same;
  push_token_term(Field{0}, same, token(4, "car"));
  push_token_term(Field{0}, same, token(4, "auto"));
  EXPECT_EQ(same[0].first, 4u);
  EXPECT_EQ(same[1].first, 4u);
}

}  // namespace
}  // namespace textrix
