#include "core/records/fulltext_chat.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/records/tests/golden.hpp"

namespace vandrelle::records {
namespace {

using testing::Case;
using testing::outcome;
using testing::read_back;

TEST(FulltextChatTest, ReadsStoredPreTokenizedText) {
  const std::string stored =
      R"({"text":"hello world","tokens":[{"offset_from":0,"offset_to":5,"position":0,"text":"hello",)"
      R"("position_length":1},{"offset_from":6,"offset_to":11,"position":1,"text":"world","position_length":1}]})";
  const std::vector<Case> cases = {
      {"stored form", stored, stored},
      {"positional", R"(["hello world",[[0,5,0,"hello",1],[6,11,1,"world",1]]])", stored},
      {"empty", R"({"text":"","tokens":[]})", R"({"text":"","tokens":[]})"},
      {"trailing white space", stored + " \n\t", stored},
      {"trailing text", stored + " x", "!trailing characters"},
      {"no text first", R"({})", "!missing field `text`"},
      {"no tokens", R"({"text":""})", "!missing field `tokens`"},
      {"short array", R"([""])", "!invalid length 1, expected struct PreTokenizedString with 2 elements"},
      {"tokens not list", R"({"text":"","tokens":{}})", "!invalid type: map, expected a sequence"},
      {"token short", R"({"text":"","tokens":[[0,1,0,"a"]]})",
       "!invalid length 4, expected struct Token with 5 elements"},
      {"token missing length",
       R"({"text":"","tokens":[{"offset_from":0,"offset_to":1,"position":0,"text":"a"}]})",
       "!missing field `position_length`"},
      {"negative position", R"({"text":"","tokens":[[0,1,-1,"a",1]]})",
       "!invalid value: integer `-1`, expected u64"},
      {"not a record", R"("text")", "!invalid type: string \"text\", expected struct PreTokenizedString"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(read_pre_tokenized_string(c.body), c.want), c.want) << c.name << "\n  body: " << c.body;
  }
}

TEST(FulltextChatTest, ChatContentIsHandedOnAsReceived) {
  const std::string parts =
      R"([{"type":"text","text":"what is this?"},{"type":"image_url","image_url":{"url":"data:image/png;base64,AA=="}}])";
  const std::vector<Case> cases = {
      {"parts keep member order", R"([{"content":)" + parts + R"(,"role":"user"}])",
       R"([{"role":"user","content":)" + parts + "}]"},
      {"reversed keys stay reversed", R"([{"role":"user","content":{"z":1,"a":2}}])",
       R"([{"role":"user","content":{"z":1,"a":2}}])"},
      {"role only", R"([{"role":"system"}])", R"([{"role":"system","content":null}])"},
      {"one element array", R"([["assistant"]])", R"([{"role":"assistant","content":null}])"},
      {"two element array", R"([["user","hi"]])", R"([{"role":"user","content":"hi"}])"},
      {"content only", R"([{"content":"hi"}])", "!missing field `role`"},
      {"empty array", R"([[]])", "!invalid length 0, expected struct ChatMessage with 2 elements"},
      {"role not string", R"([{"role":1}])", "!invalid type: integer `1`, expected a string"},
      {"element scalar", R"([true])", "!invalid type: boolean `true`, expected struct ChatMessage"},
      {"not a list", R"({"role":"user"})", "!invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_back<std::vector<ChatMessage>>(c.body, c.want), c.want)
        << c.name << "\n  body: " << c.body;
  }
}

TEST(FulltextChatTest, ContentNestingIsBounded) {
  // The list and the message take two levels, so content may open 125 more; 126 fail.
  auto body = [](int depth) {
    return R"([{"role":"user","content":)" + std::string(depth, '[') + std::string(depth, ']') + "}]";
  };
  EXPECT_TRUE(json::parse<std::vector<ChatMessage>>(body(125)));
  auto deep = json::parse<std::vector<ChatMessage>>(body(126));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "recursion limit exceeded");
  EXPECT_FALSE(json::parse<std::vector<ChatMessage>>(body(100000)));
}

}  // namespace
}  // namespace vandrelle::records
