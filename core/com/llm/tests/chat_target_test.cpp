#include "core/com/llm/chat_target.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vandrelle::com::llm {
namespace {

using settings_records::LlmConfig;
using settings_records::LlmProfile;

LlmConfig two_profiles() {
  LlmConfig c;
  c.active_profile_id = "work";
  c.profiles.push_back({"work", "Work", "openai", "https://a.example/v1", "gpt", "sk-stored", false, false});
  c.profiles.push_back({"home", "Home", "ollama", "http://127.0.0.1:11434", "llama", "", false, true});
  return c;
}

LlmChatReq parse(const char* body) {
  auto r = json::parse<LlmChatReq>(body);
  EXPECT_TRUE(r) << body << ": " << (r ? "" : r.error().message());
  return r ? *r : LlmChatReq{};
}

TEST(ChatTargetTest, ResolvesInOrderAndGuardsTheStoredToken) {
  struct Case {
    const char* name;
    LlmConfig config;
    const char* request;
    std::string expect;  // "kind base model token stream" or the error
  };
  auto show = [](const std::expected<ChatTarget, LlmError>& t) {
    if (!t) return t.error().message;
    return fmt::format("{} {} {} {} {}", provider_reply_name(t->kind), t->base_url, t->model, t->api_token,
                       t->stream);
  };
  const Case cases[] = {
      {"active profile", two_profiles(), "{}", "openai https://a.example/v1 gpt sk-stored false"},
      {"unknown id falls back to active", two_profiles(), R"({"profile_id":"nope"})",
       "openai https://a.example/v1 gpt sk-stored false"},
      {"named profile", two_profiles(), R"({"profile_id":" home "})",
       "ollama http://127.0.0.1:11434 llama  true"},
      {"nothing at all", LlmConfig{}, "{}", "No provider available. Please configure LLM profile first."},
      {"unsupported in lower case", LlmConfig{}, R"({"provider":" GeminiX "})",
       "Unsupported provider: geminix"},
      {"model missing", LlmConfig{}, R"({"provider":"ollama"})", "Model is required"},
      {"token missing", LlmConfig{}, R"({"provider":"claude","model":"c"})",
       "API token is required for this provider"},
      {"same address keeps token", two_profiles(), R"({"base_url":" https://a.example/v1// "})",
       "openai https://a.example/v1 gpt sk-stored false"},
      {"other address drops token", two_profiles(), R"({"base_url":"https://evil.example"})",
       "API token is required for this provider"},
      {"other address with own token", two_profiles(),
       R"({"base_url":"https://b.example/","api_token":" t2 ","stream":true})",
       "openai https://b.example gpt t2 true"},
      {"ollama default address without token", LlmConfig{}, R"({"provider":"Ollama","model":" m "})",
       "ollama http://127.0.0.1:11434 m  true"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(show(resolve_chat_target(parse(c.request), c.config)), c.expect) << c.name;
}

TEST(ChatTargetTest, JoinsUrls) {
  struct Case {
    const char *base, *path, *expect;
  };
  for (const Case& c :
       {Case{"http://h:1", "v1/chat/completions", "http://h:1/v1/chat/completions"},
        Case{"http://h:1/ ", "/v1/messages", "http://h:1/v1/messages"},
        Case{"http://h:1/v1/chat/completions/", "v1/chat/completions", "http://h:1/v1/chat/completions"},
        Case{"http://h:1/api", "api/chat", "http://h:1/api/api/chat"}})
    EXPECT_EQ(join_provider_url(c.base, c.path), c.expect) << c.base;
}

// The default addresses are API roots: joined with each kind's path they give the public endpoints.
TEST(ChatTargetTest, DefaultAddressesJoinToTheEndpoints) {
  using settings_records::default_base_url;
  EXPECT_EQ(join_provider_url(default_base_url(ProviderKind::kOpenAi), endpoint_path(ProviderKind::kOpenAi)),
            "https://api.openai.com/v1/chat/completions");
  EXPECT_EQ(
      join_provider_url(default_base_url(ProviderKind::kAnthropic), endpoint_path(ProviderKind::kAnthropic)),
      "https://api.anthropic.com/v1/messages");
  EXPECT_EQ(join_provider_url(default_base_url(ProviderKind::kOllama), endpoint_path(ProviderKind::kOllama)),
            "http://127.0.0.1:11434/api/chat");
}

TEST(ChatTargetTest, RequestRecordRefusals) {
  for (const char* bad : {"null", "5", R"({"messages":[{"content":"x"}]})", R"({"model":"a","model":"b"})",
                          R"({"max_tokens":-1})", R"({"temperature":"hot"})"})
    EXPECT_FALSE(json::parse<LlmChatReq>(bad)) << bad;
  const LlmChatReq r = parse(R"({"messages":[{"role":"user"}],"temperature":0.7,"max_tokens":16,"extra":1})");
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_TRUE(r.messages[0].content.is_null());
  EXPECT_EQ(r.temperature, 0.7f);
  EXPECT_EQ(r.max_tokens, 16u);
}

}  // namespace
}  // namespace vandrelle::com::llm
