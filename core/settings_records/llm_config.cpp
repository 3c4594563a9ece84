#include "core/settings_records/llm_config.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/settings/work_paths.hpp"
#include "core/settings_records/messages.hpp"
#include "core/settings_records/settings_file.hpp"
#include "core/settings_records/text_util.hpp"
#include "core/util/json/record_reader.hpp"

namespace vandrelle::settings_records {

json::Status read_json(json::Reader& r, LlmProfile& out) {
  return json::read_record(
      r, msg::kRecordLlmProfile,
      {json::required("id", out.id), json::required("name", out.name),
       json::required("provider", out.provider), json::required("base_url", out.base_url),
       json::required("model", out.model), json::defaulted("api_token", out.api_token),
       json::defaulted("enable_vision", out.enable_vision), json::defaulted("stream", out.stream)});
}

namespace {

json::Status read_llm_config(json::Reader& r, LlmConfig& out, bool strict) {
  const json::Member members[] = {json::defaulted("active_profile_id", out.active_profile_id),
                                  json::defaulted("profiles", out.profiles)};
  return json::read_record(r, json::RecordOptions{.name = msg::kRecordLlmConfig, .strict = strict}, members);
}

}  // namespace

json::Status read_json(json::Reader& r, LlmConfig& out) { return read_llm_config(r, out, /*strict=*/false); }

void write_json(json::Writer& w, const LlmProfile& v) {
  w.begin_object();
  w.member("id", v.id);
  w.member("name", v.name);
  w.member("provider", v.provider);
  w.member("base_url", v.base_url);
  w.member("model", v.model);
  w.member("api_token", v.api_token);
  w.member("enable_vision", v.enable_vision);
  w.member("stream", v.stream);
  w.end_object();
}

void write_json(json::Writer& w, const LlmConfig& v) {
  w.begin_object();
  w.member("active_profile_id", v.active_profile_id);
  w.member("profiles", v.profiles);
  w.end_object();
}

json::Result<LlmConfig> parse_llm_config(std::string_view text) { return json::parse<LlmConfig>(text); }

json::Result<LlmConfig> parse_llm_config_request(std::string_view body) {
  json::Reader r(body);
  LlmConfig out;
  if (auto s = read_llm_config(r, out, /*strict=*/true); !s) return std::unexpected(std::move(s.error()));
  if (auto s = r.finish(); !s) return std::unexpected(std::move(s.error()));
  return out;
}

json::Result<LlmConfig> deserialize_llm_config(json::Reader& r) {
  LlmConfig out;
  if (auto s = r.read(out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

std::string serialize_llm_config(const LlmConfig& config) { return json::to_text(config); }
std::string serialize_llm_config_file(const LlmConfig& config) {
  return json::to_text(config, json::Writer::Style::kIndented);
}

LlmConfig default_llm_config() { return LlmConfig{}; }

std::optional<ProviderKind> provider_kind(std::string_view provider) {
  const std::string p = detail::ascii_lower(detail::trim(provider));
  if (p == "openai" || p == "chatgpt") return ProviderKind::kOpenAi;
  if (p == "anthropic" || p == "claude") return ProviderKind::kAnthropic;
  if (p == "ollama") return ProviderKind::kOllama;
  return std::nullopt;
}

std::string_view default_base_url(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::kAnthropic:
      return "https://api.anthropic.com";
    case ProviderKind::kOllama:
      return "http://127.0.0.1:11434";
    case ProviderKind::kOpenAi:
    default:
      // The API root: the endpoint path "v1/chat/completions" is joined to it.
      return "https://api.openai.com";
  }
}

namespace {

std::string without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

LlmConfig normalize_llm_config(LlmConfig config) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < config.profiles.size(); ++i) {
    LlmProfile& p = config.profiles[i];
    p.provider = detail::ascii_lower(detail::trim(p.provider));
    const auto kind = provider_kind(p.provider);
    if (!kind) p.provider = "openai";
    p.base_url = without_trailing_slashes(detail::trim(p.base_url));
    if (p.base_url.empty()) p.base_url = std::string(default_base_url(kind.value_or(ProviderKind::kOpenAi)));
    p.model = std::string(detail::trim(p.model));
    const std::string fallback = fmt::format("{}-{}", p.provider, i + 1);
    if (detail::is_blank(p.id)) p.id = fallback;
    if (detail::is_blank(p.name)) p.name = fallback;
    const std::string base = p.id;
    for (int k = 2; std::find(ids.begin(), ids.end(), p.id) != ids.end(); ++k)
      p.id = fmt::format("{}-{}", base, k);
    ids.push_back(p.id);
  }
  const bool active_known = !detail::is_blank(config.active_profile_id) &&
                            std::find(ids.begin(), ids.end(), config.active_profile_id) != ids.end();
  if (!active_known) config.active_profile_id = ids.empty() ? std::string() : ids.front();
  return config;
}

std::expected<LlmConfig, Error> load_llm_config(const std::filesystem::path& root) {
  const detail::ReadOutcome file = detail::read_settings_file(root / settings::work_paths::kLlmConfigPath);
  if (file.state == detail::ReadState::kMissing) {
    LlmConfig config = default_llm_config();
    if (auto saved = save_llm_config(config, root); !saved) return std::unexpected(std::move(saved.error()));
    return config;
  }
  if (file.state == detail::ReadState::kUnreadable)
    return std::unexpected(Error::read(std::string(msg::kCouldNotReadLlm), file.cause));
  auto parsed = parse_llm_config(file.text);
  if (!parsed)
    return std::unexpected(Error::parse(std::string(msg::kCouldNotParseLlm), parsed.error().message()));
  return normalize_llm_config(std::move(*parsed));
}

std::expected<void, Error> save_llm_config(const LlmConfig& config, const std::filesystem::path& root) {
  auto written = detail::write_settings_file(root / settings::work_paths::kLlmConfigPath,
                                             serialize_llm_config_file(normalize_llm_config(config)),
                                             detail::FileMode::kOwnerOnly, /*create_parents=*/true);
  if (!written)
    return std::unexpected(Error::write_over(std::string(msg::kCouldNotWriteLlm), written.error()));
  return {};
}

namespace {

const LlmProfile* pick_profile(const LlmConfig& config, const LlmChatOverrides& request) {
  auto find = [&](std::string_view id) -> const LlmProfile* {
    for (const auto& p : config.profiles) {
      if (p.id == id) return &p;
    }
    return nullptr;
  };
  if (request.profile_id) {
    const std::string_view wanted = detail::trim(*request.profile_id);
    if (!wanted.empty()) {
      if (const LlmProfile* p = find(wanted)) return p;
    }
  }
  const std::string_view active = detail::trim(config.active_profile_id);
  if (!active.empty()) return find(config.active_profile_id);
  return nullptr;
}

std::optional<std::string> non_blank(const std::optional<std::string>& v) {
  if (!v || detail::is_blank(*v)) return std::nullopt;
  return std::string(detail::trim(*v));
}

}  // namespace

std::expected<ResolvedLlmProfile, Error> resolve_llm_profile(const LlmConfig& config,
                                                             const LlmChatOverrides& request) {
  const LlmProfile* profile = pick_profile(config, request);
  ResolvedLlmProfile out;
  if (profile) out.profile_id = profile->id;

  std::optional<std::string> provider = non_blank(request.provider);
  if (!provider && profile && !detail::is_blank(profile->provider))
    provider = std::string(detail::trim(profile->provider));
  if (!provider) return std::unexpected(Error::invalid(std::string(msg::kNoProvider)));
  const auto kind = provider_kind(*provider);
  if (!kind)
    return std::unexpected(Error::invalid(fmt::format("{}{}", msg::kUnsupportedProvider, *provider)));
  out.kind = *kind;
  out.provider = *provider;

  // The profile's own endpoint, as the chat would reach it without a request override.
  std::string profile_endpoint;
  if (profile) {
    profile_endpoint = without_trailing_slashes(detail::trim(profile->base_url));
    if (profile_endpoint.empty())
      profile_endpoint = std::string(default_base_url(provider_kind(profile->provider).value_or(*kind)));
  }
  if (auto url = non_blank(request.base_url)) {
    out.base_url = without_trailing_slashes(*url);
  } else if (profile && !detail::is_blank(profile->base_url)) {
    out.base_url = without_trailing_slashes(detail::trim(profile->base_url));
  } else {
    out.base_url = std::string(default_base_url(*kind));
  }

  if (auto model = non_blank(request.model)) {
    out.model = *model;
  } else if (profile && !detail::is_blank(profile->model)) {
    out.model = std::string(detail::trim(profile->model));
  } else {
    return std::unexpected(Error::invalid(std::string(msg::kModelRequired)));
  }

  if (request.api_token && !request.api_token->empty()) {
    out.api_token = *request.api_token;
  } else if (profile && !profile->api_token.empty() && out.base_url == profile_endpoint) {
    out.api_token = profile->api_token;
  }
  if (out.api_token.empty() && *kind != ProviderKind::kOllama)
    return std::unexpected(Error::invalid(std::string(msg::kApiTokenRequired)));

  out.stream = request.stream.value_or(profile ? profile->stream : true);
  out.enable_vision = profile ? profile->enable_vision : false;
  return out;
}

}  // namespace vandrelle::settings_records
