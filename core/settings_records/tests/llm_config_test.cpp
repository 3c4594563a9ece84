/*
 * Checks the language-model settings from text to use: parsing, writing, tidying, the settings
 * file and the choice of the profile for a chat request. Parsing alone leaves values as they
 * stand; the tidying that fills ids, names and base URLs is tested on its own, and again through a
 * save followed by a load. The file test also holds the rules that protect the API token:
 * owner-only permissions and error texts without the token. Resolution merges a request's
 * overrides with a stored profile, and its cases fix when the stored token may be used.
 */
#include "core/settings_records/llm_config.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/settings_records/tests/test_util.hpp"

namespace vandrelle::settings_records {
namespace {

// Only the fields given here are set; enable_vision and stream keep the record's defaults. The
// name copies the id, so a profile made with an empty id has an empty name too.
LlmProfile profile(std::string id, std::string provider, std::string base_url, std::string model,
                   std::string token = "") {
  LlmProfile p;
  p.id = std::move(id);
  // Taken from p.id because the parameter `id` has already been moved from.
  p.name = p.id;
  p.provider = std::move(provider);
  p.base_url = std::move(base_url);
  p.model = std::move(model);
  p.api_token = std::move(token);
  return p;
}

TEST(LlmConfigTest, ReadsFormsAndRefusals) {
  struct Case {
    std::string what;
    std::string text;
    std::string error;  // "" to read
  };
  // The positional order is id, name, provider, base_url, model, api_token, enable_vision, stream.
  // The first five are required, so four elements are too short, and a ninth is refused as
  // trailing characters. A field with a default may be left out but not be null. Unknown keys are
  // skipped at both levels, whatever their value.
  const std::vector<Case> cases = {
      {"empty object", "{}", ""},
      {"empty array", "[]", ""},
      {"profile of five strings", R"({"profiles":[["i","n","openai","u","m"]]})", ""},
      {"profile of four", R"({"profiles":[["i","n","openai","u"]]})",
       "invalid length 4, expected struct LlmProfile with 8 elements"},
      {"profile of nine", R"({"profiles":[["i","n","openai","u","m","t",false,true,1]]})",
       "trailing characters"},
      {"profile without model", R"({"profiles":[{"id":"i","name":"n","provider":"p","base_url":"u"}]})",
       "missing field `model`"},
      {"profiles null", R"({"profiles":null})", "invalid type: null, expected a sequence"},
      {"stream null", R"({"profiles":[["i","n","p","u","m","t",false,null]]})",
       "invalid type: null, expected a boolean"},
      {"profiles twice", R"({"profiles":[],"profiles":[]})", "duplicate field `profiles`"},
      {"foreign keys",
       R"({"x":[{}],"profiles":[{"id":"i","name":"n","provider":"p","base_url":"u","model":"m","y":null}]})",
       ""},
      {"trailing text", "{}x", "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = parse_llm_config(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
  // Checks the defaults of the three fields that a five-element profile leaves out.
  const LlmConfig five = *parse_llm_config(R"({"profiles":[["i","n","openai","u","m"]]})");
  EXPECT_EQ(five.profiles.at(0).name, "n");
  EXPECT_TRUE(five.profiles.at(0).stream);
  EXPECT_FALSE(five.profiles.at(0).enable_vision);
  EXPECT_EQ(five.profiles.at(0).api_token, "");
}

TEST(LlmConfigTest, WrittenTexts) {
  EXPECT_EQ(serialize_llm_config_file(default_llm_config()),
            "{\n  \"active_profile_id\": \"\",\n  \"profiles\": []\n}");
  EXPECT_EQ(serialize_llm_config(default_llm_config()), R"({"active_profile_id":"","profiles":[]})");
  LlmConfig c;
  c.active_profile_id = "a";
  c.profiles = {profile("a", "openai", "https://x", "gpt", "tok")};
  c.profiles[0].enable_vision = true;
  c.profiles[0].stream = false;
  EXPECT_EQ(
      serialize_llm_config(c),
      R"({"active_profile_id":"a","profiles":[{"id":"a","name":"a","provider":"openai","base_url":"https://x",)"
      R"("model":"gpt","api_token":"tok","enable_vision":true,"stream":false}]})");
  // Both layouts must read back to an equal record, so the indented file text and the compact text
  // carry the same data.
  for (const std::string& text : {serialize_llm_config(c), serialize_llm_config_file(c)}) {
    auto back = parse_llm_config(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c);
  }
}

TEST(LlmConfigTest, Normalisation) {
  LlmConfig c;
  c.active_profile_id = "missing";
  // Two profiles without an id and two that share "openai-1", the very id that the first one will
  // be given, so that made-up and stored ids collide.
  c.profiles = {
      profile("", " OpenAI ", " https://api.example/v1// ", " gpt-4 "),
      profile("", "mystery", "", "m"),
      profile("openai-1", "Claude", "", "c"),
      profile("openai-1", "ollama", "", "l"),
  };
  c.profiles[1].name = "  ";
  // Ids are settled in list order and the earlier profile wins. The first gets "openai-1" from its
  // provider, the second "openai-2". The third had "openai-1" stored, but it is taken by now, so
  // it becomes "openai-1-2"; the fourth finds that taken as well and becomes "openai-1-3". Stored
  // ids can therefore change.
  const LlmConfig n = normalize_llm_config(c);
  ASSERT_EQ(n.profiles.size(), 4u);
  EXPECT_EQ(n.profiles[0].provider, "openai");
  EXPECT_EQ(n.profiles[0].base_url, "https://api.example/v1");
  EXPECT_EQ(n.profiles[0].model, "gpt-4");
  EXPECT_EQ(n.profiles[0].id, "openai-1");
  EXPECT_EQ(n.profiles[1].provider, "openai") << "an unknown provider becomes openai";
  EXPECT_EQ(n.profiles[1].base_url, default_base_url(ProviderKind::kOpenAi));
  EXPECT_EQ(n.profiles[1].id, "openai-2");
  // A name of spaces counts as blank and is filled with the id, so it needs the id to be settled
  // first.
  EXPECT_EQ(n.profiles[1].name, "openai-2");
  // The provider is lower-cased but keeps its alias: "claude" is not rewritten to "anthropic",
  // though it gets that provider's default URL.
  EXPECT_EQ(n.profiles[2].provider, "claude");
  EXPECT_EQ(n.profiles[2].base_url, default_base_url(ProviderKind::kAnthropic));
  EXPECT_EQ(n.profiles[2].id, "openai-1-2");
  EXPECT_EQ(n.profiles[3].id, "openai-1-3");
  EXPECT_EQ(n.profiles[3].base_url, default_base_url(ProviderKind::kOllama));
  // "missing" names no profile, so the first profile becomes the active one.
  EXPECT_EQ(n.active_profile_id, "openai-1");
  // With no profile to fall back on, the active id is cleared.
  EXPECT_EQ(normalize_llm_config(LlmConfig{" x ", {}}).active_profile_id, "");
  EXPECT_EQ(normalize_llm_config(n), n) << "tidy twice changes nothing";

  // Case and outer spaces do not matter, and aliases map to one kind. An unknown name gives no
  // kind here, whereas tidying turns it into openai; callers that must refuse an unknown provider
  // have to ask before tidying.
  const std::vector<std::pair<std::string, std::optional<ProviderKind>>> kinds = {
      {"openai", ProviderKind::kOpenAi},
      {" ChatGPT", ProviderKind::kOpenAi},
      {"claude", ProviderKind::kAnthropic},
      {"Anthropic", ProviderKind::kAnthropic},
      {"OLLAMA ", ProviderKind::kOllama},
      {"gemini", std::nullopt},
      {"", std::nullopt}};
  for (const auto& [name, kind] : kinds) EXPECT_EQ(provider_kind(name), kind) << name;
}

TEST(LlmConfigTest, FileIsOwnerOnlyAndLoadFailuresLeaveIt) {
  testing::TempRoot root;
  // The first load creates the file with the default record, already with owner-only permissions.
  auto first = load_llm_config(root.path());
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ(*first, default_llm_config());
  EXPECT_EQ(root.mode("config/llm_config.json"), 0600u);

  // An existing file with wider permissions is narrowed before its content is replaced.
  ASSERT_EQ(::chmod((root / "config/llm_config.json").c_str(), 0644), 0);
  LlmConfig c;
  c.profiles = {profile("", "openai", "", "gpt", "secret-token")};
  ASSERT_TRUE(save_llm_config(c, root.path()).has_value());
  EXPECT_EQ(root.mode("config/llm_config.json"), 0600u);
  auto loaded = load_llm_config(root.path());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->profiles.at(0).id, "openai-1") << "saved tidied";
  EXPECT_EQ(loaded->profiles.at(0).api_token, "secret-token");

  // The profile lacks its required fields, so the load fails. The error must not quote the file's
  // text, as that would carry the token into logs or replies, and the file must stay byte for byte
  // so that the user can repair it.
  root.write("config/llm_config.json", R"({"profiles":[{"api_token":"secret-token"}]})");
  auto broken = load_llm_config(root.path());
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message(), "could not parse llm_config.json");
  EXPECT_EQ(broken.error().to_string().find("secret-token"), std::string::npos);
  EXPECT_EQ(root.read("config/llm_config.json"), R"({"profiles":[{"api_token":"secret-token"}]})");
}

TEST(LlmConfigTest, ResolveProfile) {
  LlmConfig c;
  c.active_profile_id = "main";
  // The stored URL ends in a slash on purpose: the resolved one does not, and the endpoint
  // comparison must not depend on it.
  c.profiles = {profile("main", "openai", "https://api.example/v1/", "gpt", "stored-token"),
                profile("local", "ollama", "", "llama")};
  c.profiles[1].stream = false;
  struct Case {
    std::string what;
    LlmChatOverrides request;
    std::string error = {};  // "" to resolve
    std::string token = {}, base_url = {}, model = {};
  };
  const std::vector<Case> cases = {
      {"active profile", {}, "", "stored-token", "https://api.example/v1", "gpt"},
      {"same endpoint written with a slash",
       {.base_url = "https://api.example/v1/"},
       "",
       "stored-token",
       "https://api.example/v1",
       "gpt"},
      // The stored credential never follows a request to an endpoint of its choosing.
      {"other endpoint without token",
       {.base_url = "https://attacker.example"},
       "API token is required for this provider"},
      {"other endpoint with own token",
       {.base_url = "https://other.example/", .api_token = "own"},
       "",
       "own",
       "https://other.example",
       "gpt"},
      {"named profile", {.profile_id = " local "}, "", "", "http://127.0.0.1:11434", "llama"},
      {"unknown provider", {.provider = "gemini"}, "Unsupported provider: gemini"},
      {"request model", {.model = "gpt-x"}, "", "stored-token", "https://api.example/v1", "gpt-x"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    auto got = resolve_llm_profile(c, cs.request);
    if (!cs.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().to_string(), cs.error);
      EXPECT_EQ(got.error().code(), Error::Code::kInvalid);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(got->api_token, cs.token);
    EXPECT_EQ(got->base_url, cs.base_url);
    EXPECT_EQ(got->model, cs.model);
  }
  // The stored false must survive resolving; true is the default, so a lost value would show.
  EXPECT_FALSE(resolve_llm_profile(c, {.profile_id = "local"})->stream);

  // Without profiles the checks show their order: a request that names nothing finds no provider,
  // one with only a provider lacks a model, and one with both still lacks a token. Ollama needs no
  // token, so provider and model are enough.
  const LlmConfig none;
  EXPECT_EQ(resolve_llm_profile(none, {}).error().to_string(),
            "No provider available. Please configure LLM profile first.");
  EXPECT_EQ(resolve_llm_profile(none, {.provider = "openai"}).error().to_string(), "Model is required");
  EXPECT_EQ(resolve_llm_profile(none, {.provider = "openai", .model = "m"}).error().to_string(),
            "API token is required for this provider");
  EXPECT_TRUE(resolve_llm_profile(none, {.provider = "ollama", .model = "m"}).has_value());
}

}  // namespace
}  // namespace vandrelle::settings_records
