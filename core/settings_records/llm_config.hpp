// The language-model settings, "config/llm_config.json": the provider profiles the chat can use
// and the one it uses by default. A profile's "api_token" is a provider credential that has to
// be sent on, so it is stored recoverable; the file is owner-only (0600) and the token never
// appears in an error or a log line.
//
// Readers take the object or the positional form and refuse null everywhere; they fill only
// the defaults. normalize_llm_config tidies. Pure and thread-safe except the file functions.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings_records/error.hpp"
#include "core/util/json/reader.hpp"
#include "core/util/json/writer.hpp"

namespace vandrelle::settings_records {

struct LlmProfile {
  std::string id;
  std::string name;
  std::string provider;
  std::string base_url;
  std::string model;
  std::string api_token;  // secret
  bool enable_vision = false;
  bool stream = true;

  bool operator==(const LlmProfile&) const = default;
};

struct LlmConfig {
  std::string active_profile_id;
  std::vector<LlmProfile> profiles;

  bool operator==(const LlmConfig&) const = default;
};

json::Status read_json(json::Reader& r, LlmProfile& out);
json::Status read_json(json::Reader& r, LlmConfig& out);
void write_json(json::Writer& w, const LlmProfile& v);
void write_json(json::Writer& w, const LlmConfig& v);

// A whole document; only white space may follow.
json::Result<LlmConfig> parse_llm_config(std::string_view text);
// A request body that replaces the stored settings: the object form only, with at least one of
// the two keys and no other (json::RecordOptions::strict), then only white space.
json::Result<LlmConfig> parse_llm_config_request(std::string_view body);
// A record standing as a value at the reader's position (request body, bundle member).
json::Result<LlmConfig> deserialize_llm_config(json::Reader& r);
// Compact text (replies, bundle member) and indented file text.
std::string serialize_llm_config(const LlmConfig& config);
std::string serialize_llm_config_file(const LlmConfig& config);
// No active profile, no profiles.
LlmConfig default_llm_config();

enum class ProviderKind { kOpenAi, kAnthropic, kOllama };
// "openai"/"chatgpt", "anthropic"/"claude", "ollama" (trimmed, any letter case); none otherwise.
std::optional<ProviderKind> provider_kind(std::string_view provider);
// The endpoint used when a profile or a request names none.
std::string_view default_base_url(ProviderKind kind);

// Tidies providers, endpoints, models, ids and names of each profile, makes ids unique and
// points "active_profile_id" at an existing profile (the first; "" with none). Tokens, vision
// and streaming flags are left as they are.
LlmConfig normalize_llm_config(LlmConfig config);

// Reads "config/llm_config.json" under `root` and tidies it. A missing file is created with the
// default record (owner-only) and that record is returned, or the write's error. Errors: kRead
// "could not read llm_config.json", kParse "could not parse llm_config.json", kWrite
// "could not write llm_config.json"; an existing file that fails is left untouched.
std::expected<LlmConfig, Error> load_llm_config(const std::filesystem::path& root = {});

// Tidies a copy and replaces "config/llm_config.json" under `root` with its indented text; the
// file is created 0600 and an existing one narrowed to 0600 before its content is replaced.
std::expected<void, Error> save_llm_config(const LlmConfig& config, const std::filesystem::path& root = {});

// What a chat request may set itself; each value overrides the profile's.
struct LlmChatOverrides {
  std::optional<std::string> profile_id = std::nullopt;
  std::optional<std::string> provider = std::nullopt;
  std::optional<std::string> base_url = std::nullopt;
  std::optional<std::string> model = std::nullopt;
  std::optional<std::string> api_token = std::nullopt;
  std::optional<bool> stream = std::nullopt;
};

struct ResolvedLlmProfile {
  ProviderKind kind = ProviderKind::kOpenAi;
  std::string provider;
  std::string base_url;
  std::string model;
  std::string api_token;  // secret; empty only for the ollama kind
  bool stream = true;
  bool enable_vision = false;
  std::optional<std::string> profile_id;  // the profile used, if any
};

// Picks the profile named by the request (trimmed "profile_id"), else the active profile, else
// none, and merges the request's values over it. A profile's stored token goes only to that
// profile's own endpoint: a request that names another endpoint must bring its own token, so a
// caller cannot have the stored credential sent to an address of its choosing. Errors are the
// user-facing texts of messages.hpp ("Model is required", ...); none carries a secret.
std::expected<ResolvedLlmProfile, Error> resolve_llm_profile(const LlmConfig& config,
                                                             const LlmChatOverrides& request);

}  // namespace vandrelle::settings_records
