// One chat turn's request and the provider settings it resolves to.
//
// LlmChatReq is the body of POST /api/llm_chat: every member may be absent, a repeated member or a
// message without "role" makes the whole body invalid. resolve_chat_target merges the request over
// the profile it names (or the active one) and says what is missing, in a fixed order. A stored
// token goes only to its own profile's address: a request that names another base URL must bring
// its own token. Pure and thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/com/llm/llm_error.hpp"
#include "core/records/fulltext_chat.hpp"
#include "core/settings_records/llm_config.hpp"
#include "core/util/json/json.hpp"

namespace vandrelle::com::llm {

using settings_records::ProviderKind;

struct LlmChatReq {
  std::vector<records::ChatMessage> messages;
  std::optional<std::string> profile_id;
  std::optional<std::string> provider;
  std::optional<std::string> base_url;
  std::optional<std::string> model;
  std::optional<std::string> api_token;  // secret
  std::optional<bool> stream;
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;
};
json::Status read_json(json::Reader& r, LlmChatReq& out);

// The effective settings of one turn.
struct ChatTarget {
  ProviderKind kind = ProviderKind::kOpenAi;
  std::string base_url;   // trimmed, no trailing "/"
  std::string model;      // trimmed, never empty
  std::string api_token;  // secret; trimmed; empty only for the ollama kind
  bool stream = true;
};

// The request's provider settings over the chosen profile's. Errors, tested in this order: "No
// provider available. Please configure LLM profile first.", "Unsupported provider: <name in lower
// case>", "Model is required", "API token is required for this provider". No error carries a token.
std::expected<ChatTarget, LlmError> resolve_chat_target(const LlmChatReq& request,
                                                        const settings_records::LlmConfig& config);

// The provider's endpoint path of a kind: "v1/chat/completions", "v1/messages", "api/chat".
std::string_view endpoint_path(ProviderKind kind);

// base URL + "/" + path, or the base URL itself when it already ends with the path (a user who
// entered the full endpoint). Trailing "/" of the base and leading "/" of the path are dropped.
std::string join_provider_url(std::string_view base_url, std::string_view path);

// The name replies use for a kind: "openai", "anthropic", "ollama".
std::string_view provider_reply_name(ProviderKind kind);

}  // namespace vandrelle::com::llm
