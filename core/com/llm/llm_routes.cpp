#include "core/com/llm/llm_routes.hpp"

#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/com/llm/chat_target.hpp"
#include "core/com/llm/messages.hpp"
#include "core/com/llm/provider_client.hpp"
#include "core/com/llm/provider_format.hpp"
#include "core/com/llm/stream_relay.hpp"
#include "core/http/error_reply.hpp"
#include "core/http/json_body.hpp"
#include "core/http/media_type.hpp"
#include "core/http/state_key.hpp"
#include "core/records/handler_replies.hpp"
#include "core/settings_records/shared_states.hpp"
#include "core/util/json/tree.hpp"

namespace vandrelle::com::llm {

namespace {

using settings_records::LlmConfig;
using settings_records::LlmProfile;

constexpr http::Refusal kInvalidJson{http::RefusalStyle::json_error, msg::kInvalidJsonPayload};

void reply_error(http::HttpReply& reply, std::uint16_t status, std::string_view message) {
  http::refuse(reply, http::Refusal{http::RefusalStyle::json_error, message}, status);
}

// A JSON body of at most `limit` bytes read as T; anything else is the route's 400.
template <class T>
std::optional<T> read_body(http::RequestContext& context, std::size_t limit) {
  if (context.request.body.size() > limit) {
    http::refuse(context.reply, kInvalidJson);
    return std::nullopt;
  }
  return http::read_json_body<T>(context, kInvalidJson);
}

std::shared_ptr<settings_records::LlmConfigState> config_state(http::RequestContext& context) {
  auto state = context.states.get(http::kLlmConfigState);
  return state ? *state : nullptr;
}

LlmConfig without_tokens(LlmConfig config) {
  for (LlmProfile& p : config.profiles) p.api_token.clear();
  return config;
}

void reply_config(http::HttpReply& reply, const LlmConfig& config) {
  http::reply_json(reply, records::write_llm_config_response(without_tokens(config)));
}

// Where a profile sends its token: its kind and its normalised address.
std::pair<settings_records::ProviderKind, std::string> endpoint_of(const LlmProfile& profile) {
  LlmConfig one;
  one.profiles.push_back(profile);
  const LlmProfile normal = settings_records::normalize_llm_config(std::move(one)).profiles.front();
  return {settings_records::provider_kind(normal.provider).value_or(settings_records::ProviderKind::kOpenAi),
          normal.base_url};
}

// A blank posted token means "keep the stored one" (the page never sees tokens), but only while
// the profile still sends to the same kind and address: otherwise whoever edits the address would
// have the stored credential sent to a server of their choosing.
void carry_stored_tokens(LlmConfig& posted, const LlmConfig& stored) {
  for (LlmProfile& p : posted.profiles) {
    if (!p.api_token.empty()) continue;
    for (const LlmProfile& s : stored.profiles) {
      if (s.id != p.id) continue;
      if (endpoint_of(s) == endpoint_of(p)) p.api_token = s.api_token;
      break;
    }
  }
}

// POSTs are applied one after the other, so the file and memory end holding the same record.
std::mutex& save_lock() {
  static std::mutex mu;
  return mu;
}

std::vector<std::string> provider_headers(const ChatTarget& target) {
  std::vector<std::string> headers{"Content-Type: application/json"};
  switch (target.kind) {
    case ProviderKind::kAnthropic:
      headers.push_back("x-api-key: " + target.api_token);
      headers.push_back("anthropic-version: 2023-06-01");
      break;
    case ProviderKind::kOpenAi:
      headers.push_back("Authorization: Bearer " + target.api_token);
      break;
    case ProviderKind::kOllama:
      if (!target.api_token.empty()) headers.push_back("Authorization: Bearer " + target.api_token);
      break;
  }
  return headers;
}

// The streamed reply body: provider chunks through the relay, pulled by the server.
class RelayBody final : public http::BodySource {
 public:
  RelayBody(std::unique_ptr<ProviderExchange> exchange, ProviderKind kind)
      : exchange_(std::move(exchange)), relay_(kind) {}

  bool ready() const override { return relay_.has_queued() || relay_.finished(); }

  std::optional<std::string> next() override {
    for (;;) {
      if (auto line = relay_.pop()) return line;
      if (relay_.finished()) {
        exchange_.reset();  // the provider's connection goes back to the pool now
        return std::nullopt;
      }
      auto chunk = exchange_->next_chunk();
      if (!chunk) {
        relay_.fail(chunk.error().message);
      } else if (!*chunk) {
        relay_.finish();
      } else {
        relay_.feed(**chunk);
      }
    }
  }

 private:
  std::unique_ptr<ProviderExchange> exchange_;
  StreamRelay relay_;
};

void reply_upstream_status(http::HttpReply& reply, ProviderExchange& exchange) {
  auto body = exchange.read_all();
  // Read as text the way a browser would: bytes that are not UTF-8 become U+FFFD.
  std::string detail = body ? utf8_lossy(*body) : std::string(msg::kUpstreamErrorBodyUnreadable);
  json::Writer w;
  w.begin_object();
  w.member("detail", detail);
  w.member("error", fmt::format("{}{}", msg::kUpstreamError, exchange.status()));
  w.end_object();
  http::reply_json(reply, w.str());
  reply.status = 502;
}

void reply_whole(http::HttpReply& reply, ProviderExchange& exchange, ProviderKind kind) {
  auto body = exchange.read_all();
  if (!body)
    return reply_error(reply, 502, fmt::format("{}{}", msg::kInvalidUpstreamJson, body.error().message));
  json::Reader reader(*body);
  auto tree = json::read_tree(reader);
  json::Status end = tree ? reader.finish() : json::Status();
  if (!tree || !end) {
    const std::string why = !tree ? tree.error().message() : end.error().message();
    return reply_error(reply, 502, fmt::format("{}{}", msg::kInvalidUpstreamJson, why));
  }
  nlohmann::json out = nlohmann::json::object();
  out["content"] = extract_reply_text(kind, *tree);
  out["provider"] = provider_reply_name(kind);
  out["raw"] = std::move(*tree);
  http::reply_json(reply, json::tree_to_text(out));
}

void chat(http::RequestContext& context) {
  auto request = read_body<LlmChatReq>(context, kChatBodyLimitBytes);
  if (!request) return;
  // The body is not needed any more; a picture chat would otherwise hold it twice.
  std::string().swap(context.request.body);
  if (request->messages.empty()) return reply_error(context.reply, 400, msg::kMessagesRequired);
  const auto state = config_state(context);
  const LlmConfig config = state ? state->snapshot() : LlmConfig{};
  auto target = resolve_chat_target(*request, config);
  if (!target) return reply_error(context.reply, 400, target.error().message);

  ProviderRequest upstream;
  upstream.url = join_provider_url(target->base_url, endpoint_path(target->kind));
  upstream.headers = provider_headers(*target);
  // Memory: a picture chat carries megabytes; each step frees what the next one no longer needs
  // (the kept message text once its tree exists, the tree once the body text is written).
  {
    nlohmann::json body = build_provider_body(chat_messages_as_trees(std::move(request->messages)), *target,
                                              request->temperature, request->max_tokens);
    upstream.body = json::tree_to_text(body);
  }
  request.reset();
  auto exchange = ProviderExchange::start(std::move(upstream));
  if (!exchange) {
    if (exchange.error().cause == LlmFailure::no_client)
      return reply_error(context.reply, 500, msg::kFailedToBuildClient);
    return reply_error(context.reply, 502,
                       fmt::format("{}{}", msg::kUpstreamRequestFailed, exchange.error().message));
  }
  ProviderExchange& ex = **exchange;
  const long status = ex.status();
  if (status < 200 || status > 299) return reply_upstream_status(context.reply, ex);
  if (!target->stream) return reply_whole(context.reply, ex, target->kind);
  context.reply.status = 200;
  context.reply.headers.set("content-type", std::string(msg::kNdjsonContentType));
  context.reply.set_stream_body(std::make_unique<RelayBody>(std::move(*exchange), target->kind));
}

}  // namespace

http::Handler get_llm_config_handler() {
  return [](http::RequestContext& context) {
    const auto state = config_state(context);
    reply_config(context.reply, state ? state->snapshot() : LlmConfig{});
  };
}

http::Handler update_llm_config_handler(LlmRouteInputs inputs) {
  return [inputs = std::move(inputs)](http::RequestContext& context) {
    auto posted = read_body<LlmConfig>(context, kJsonBodyLimitBytes);
    if (!posted) return;
    // The whole settings are replaced: a body that reads only because every key may be left out
    // (`[]`, `{}`, another record's keys) is refused with its reason rather than stored as an
    // empty profile list.
    if (auto shaped = settings_records::parse_llm_config_request(http::json_body_text(context.request));
        !shaped)
      return reply_error(context.reply, 400,
                         fmt::format("{}: {}", msg::kInvalidJsonPayload, shaped.error().message()));
    const auto state = config_state(context);
    if (!state) return reply_error(context.reply, 500, "llm settings are not available");
    std::lock_guard lock(save_lock());
    carry_stored_tokens(*posted, state->snapshot());
    LlmConfig normal = settings_records::normalize_llm_config(std::move(*posted));
    if (auto saved = settings_records::save_llm_config(normal, inputs.root); !saved)
      return http::render_store_failure(
          context.reply, saved.error().is_no_space(), 500,
          fmt::format("{}{}", msg::kFailedToSaveLlmConfig, saved.error().message()));
    state->replace(normal);
    reply_config(context.reply, normal);
  };
}

http::Handler llm_chat_handler() {
  return [](http::RequestContext& context) { chat(context); };
}

}  // namespace vandrelle::com::llm
