#include "core/com/llm/provider_format.hpp"

#include <gtest/gtest.h>

#include "core/util/json/tree.hpp"

namespace vandrelle::com::llm {
namespace {

using nlohmann::json;

std::vector<TreeMessage> conversation(const json& list) {
  std::vector<TreeMessage> out;
  for (const json& m : list)
    out.push_back({m.at("role").get<std::string>(), m.value("content", json(nullptr))});
  return out;
}

ChatTarget target(ProviderKind kind, bool stream = false) {
  ChatTarget t;
  t.kind = kind;
  t.model = "m";
  t.stream = stream;
  return t;
}

std::string body_text(ProviderKind kind, const json& messages,
                      std::optional<float> temperature = std::nullopt,
                      std::optional<std::uint32_t> max_tokens = std::nullopt) {
  return vandrelle::json::tree_to_text(
      build_provider_body(conversation(messages), target(kind), temperature, max_tokens));
}

TEST(ProviderFormatTest, RolesAndContentText) {
  struct Case {
    std::string_view role, expect;
  };
  for (const Case& c : {Case{"system", "system"}, Case{" Assistant ", "assistant"}, Case{"Tool", "user"},
                        Case{"", "user"}, Case{"systems", "user"}})
    EXPECT_EQ(map_chat_role(c.role), c.expect) << c.role;

  EXPECT_EQ(message_content_text(json("hi")), "hi");
  EXPECT_EQ(
      message_content_text(json::parse(R"([{"text":"a"},{"type":"image_url"},{"text":5},{"text":"b"}])")),
      "a\nb");
  EXPECT_EQ(message_content_text(json::parse(R"([{"text":""},{"text":"b"}])")), "b");
  for (const char* other : {"null", "3", "true", "{\"text\":\"a\"}", "\"\"", "[]"})
    EXPECT_FALSE(message_content_text(json::parse(other))) << other;
}

TEST(ProviderFormatTest, DataUrls) {
  struct Case {
    std::string_view url;
    std::optional<std::pair<std::string, std::string>> expect;
  };
  const Case cases[] = {
      {"data:image/png;base64,QUJD", std::pair<std::string, std::string>{"image/png", "QUJD"}},
      {"data:;base64,QUJD", std::pair<std::string, std::string>{"application/octet-stream", "QUJD"}},
      {"data: image/jpeg ;base64;base64,x,y", std::pair<std::string, std::string>{"image/jpeg", "x,y"}},
      {"data:image/png,QUJD", std::nullopt},
      {"data:image/png;base64", std::nullopt},
      {"https://example.invalid/a.png", std::nullopt},
      {"data:", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_base64_data_url(c.url), c.expect) << c.url;
}

TEST(ProviderFormatTest, OpenAiBodies) {
  EXPECT_EQ(
      body_text(
          ProviderKind::kOpenAi,
          json::parse(
              R"([{"role":"Tool","content":null},{"role":"user","content":[{"type":"image_url","image_url":{"url":"https://x/y.png"}}]}])"),
          0.7f, 16),
      R"({"max_tokens":16,"messages":[{"content":"","role":"user"},{"content":[{"image_url":{"url":"https://x/y.png"},"type":"image_url"}],"role":"user"}],"model":"m","stream":false,"temperature":0.699999988079071})");
  EXPECT_EQ(body_text(ProviderKind::kOpenAi, json::parse(R"([{"role":"user","content":"hi"}])")),
            R"({"messages":[{"content":"hi","role":"user"}],"model":"m","stream":false})");
}

TEST(ProviderFormatTest, AnthropicBodies) {
  struct Case {
    const char* name;
    const char* messages;
    const char* expect;
  };
  const Case cases[] = {
      {"blank system dropped, default max",
       R"([{"role":"system","content":"  "},{"role":"user","content":"q"}])",
       R"({"max_tokens":2048,"messages":[{"content":"q","role":"user"}],"model":"m","stream":false})"},
      {"systems joined",
       R"([{"role":"system","content":"a"},{"role":"SYSTEM","content":[{"text":"b"}]},{"role":"assistant","content":"x"}])",
       R"({"max_tokens":2048,"messages":[{"content":"x","role":"assistant"}],"model":"m","stream":false,"system":"a\n\nb"})"},
      {"web picture dropped",
       R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":"https://x/y.png"}}]}])",
       R"({"max_tokens":2048,"messages":[{"content":"","role":"user"}],"model":"m","stream":false})"},
      {"data picture kept",
       R"([{"role":"user","content":[{"type":"input_text","text":"see"},{"type":"image_url","image_url":{"url":"data:image/png;base64,QUJD"}},{"type":"other"}]}])",
       R"({"max_tokens":2048,"messages":[{"content":[{"text":"see","type":"text"},{"source":{"data":"QUJD","media_type":"image/png","type":"base64"},"type":"image"}],"role":"user"}],"model":"m","stream":false})"},
      {"object content", R"([{"role":"tool","content":{"a":1}}])",
       R"({"max_tokens":2048,"messages":[{"content":"","role":"user"}],"model":"m","stream":false})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(body_text(ProviderKind::kAnthropic, json::parse(c.messages)), c.expect) << c.name;
}

TEST(ProviderFormatTest, OllamaBodies) {
  EXPECT_EQ(
      body_text(
          ProviderKind::kOllama,
          json::parse(
              R"([{"role":"system","content":"s"},{"role":"user","content":[{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"data:image/jpeg;base64,WFla"}},{"type":"text","text":"b"}]}])"),
          0.7f, 30),
      R"({"messages":[{"content":"s","role":"system"},{"content":"a\nb","images":["WFla"],"role":"user"}],"model":"m","options":{"num_predict":30,"temperature":0.699999988079071},"stream":false})");
  EXPECT_EQ(body_text(ProviderKind::kOllama, json::parse(R"([{"role":"user","content":7}])")),
            R"({"messages":[{"content":"","role":"user"}],"model":"m","stream":false})");
}

TEST(ProviderFormatTest, ReplyTexts) {
  struct Case {
    ProviderKind kind;
    const char* reply;
    const char* expect;
  };
  const Case cases[] = {
      {ProviderKind::kOpenAi, R"({"choices":[{"message":{"content":"hi"}}]})", "hi"},
      {ProviderKind::kOpenAi, R"({"choices":[{"message":{"content":""}}]})", ""},
      {ProviderKind::kOpenAi, R"({"choices":[{"message":{"content":null}}]})", ""},
      {ProviderKind::kOpenAi, R"({"choices":[{"message":{"content":[{"text":"a"},{"text":"b"}]}}]})", "a\nb"},
      {ProviderKind::kOpenAi, R"({"error":"x"})", ""},
      {ProviderKind::kAnthropic,
       R"({"content":[{"type":"text","text":"a"},{"type":"tool_use"},{"text":"b"}]})", "a\nb"},
      {ProviderKind::kAnthropic, R"({"content":"a"})", ""},
      {ProviderKind::kOllama, R"({"message":{"content":"a"},"response":"r"})", "a"},
      {ProviderKind::kOllama, R"({"message":{"content":""},"response":"r"})", ""},
      {ProviderKind::kOllama, R"({"response":"r"})", "r"},
      {ProviderKind::kOllama, R"([1])", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(extract_reply_text(c.kind, json::parse(c.reply)), c.expect) << c.reply;
}

}  // namespace
}  // namespace vandrelle::com::llm
