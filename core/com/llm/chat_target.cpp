#include "core/com/llm/chat_target.hpp"

#include <fmt/format.h>

#include "core/com/llm/messages.hpp"
#include "core/settings_records/text_util.hpp"

namespace vandrelle::com::llm {

namespace {

using settings_records::detail::ascii_lower;
using settings_records::detail::trim;

// The sampling temperature is a 32-bit value on the wire to the providers: it is narrowed here
// once, so every body writes the number it widens back to (0.7 -> 0.699999988079071).
json::Status read_temperature(json::Reader& r, std::optional<float>& out) {
  std::optional<double> wide;
  if (auto s = r.read(wide); !s) return s;
  out = wide ? std::optional<float>(static_cast<float>(*wide)) : std::nullopt;
  return {};
}

std::string without_trailing_slashes(std::string_view s) {
  s = trim(s);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// The trimmed text, when something is left.
std::optional<std::string> non_blank(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  const std::string_view t = trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

const settings_records::LlmProfile* find_profile(const settings_records::LlmConfig& config,
                                                 std::string_view id) {
  for (const auto& p : config.profiles) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

const settings_records::LlmProfile* pick_profile(const LlmChatReq& request,
                                                 const settings_records::LlmConfig& config) {
  if (auto wanted = non_blank(request.profile_id)) {
    if (const auto* p = find_profile(config, *wanted)) return p;
  }
  return find_profile(config, config.active_profile_id);
}

}  // namespace

json::Status read_json(json::Reader& r, LlmChatReq& out) {
  return json::read_record(
      r, "LlmChatReq",
      {json::defaulted("messages", out.messages), json::optional("profile_id", out.profile_id),
       json::optional("provider", out.provider), json::optional("base_url", out.base_url),
       json::optional("model", out.model), json::optional("api_token", out.api_token),
       json::optional("stream", out.stream),
       json::custom<&read_temperature>("temperature", json::Presence::kOptional, out.temperature),
       json::optional("max_tokens", out.max_tokens)});
}

std::expected<ChatTarget, LlmError> resolve_chat_target(const LlmChatReq& request,
                                                        const settings_records::LlmConfig& config) {
  const settings_records::LlmProfile* profile = pick_profile(request, config);

  std::string provider = ascii_lower(trim(request.provider.value_or("")));
  if (provider.empty() && profile) provider = profile->provider;
  if (provider.empty()) return llm_failure(LlmFailure::no_target, std::string(msg::kNoProvider));
  const auto kind = settings_records::provider_kind(provider);
  if (!kind)
    return llm_failure(LlmFailure::no_target, fmt::format("{}{}", msg::kUnsupportedProvider, provider));

  ChatTarget target;
  target.kind = *kind;
  const std::string profile_url = profile ? without_trailing_slashes(profile->base_url) : std::string();
  target.base_url = without_trailing_slashes(request.base_url.value_or(""));
  if (target.base_url.empty()) target.base_url = profile_url;
  if (target.base_url.empty()) target.base_url = std::string(settings_records::default_base_url(*kind));

  if (auto model = non_blank(request.model)) {
    target.model = std::move(*model);
  } else if (profile && !trim(profile->model).empty()) {
    target.model = std::string(trim(profile->model));
  } else {
    return llm_failure(LlmFailure::no_target, std::string(msg::kModelRequired));
  }

  // A stored token is sent only to the address it was stored for; a request that points the chat
  // elsewhere must bring its own, or the stored credential would go to an address of its choosing.
  if (auto token = non_blank(request.api_token)) {
    target.api_token = std::move(*token);
  } else if (profile && !profile_url.empty() && target.base_url == profile_url) {
    target.api_token = std::string(trim(profile->api_token));
  }
  if (target.api_token.empty() && *kind != ProviderKind::kOllama)
    return llm_failure(LlmFailure::no_target, std::string(msg::kApiTokenRequired));

  target.stream = request.stream.value_or(profile ? profile->stream : true);
  return target;
}

std::string_view endpoint_path(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::kAnthropic:
      return "v1/messages";
    case ProviderKind::kOllama:
      return "api/chat";
    case ProviderKind::kOpenAi:
      break;
  }
  return "v1/chat/completions";
}

std::string join_provider_url(std::string_view base_url, std::string_view path) {
  const std::string base = without_trailing_slashes(base_url);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (std::string_view(base).ends_with(path)) return base;
  return fmt::format("{}/{}", base, path);
}

std::string_view provider_reply_name(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::kAnthropic:
      return "anthropic";
    case ProviderKind::kOllama:
      return "ollama";
    case ProviderKind::kOpenAi:
      break;
  }
  return "openai";
}

}  // namespace vandrelle::com::llm
