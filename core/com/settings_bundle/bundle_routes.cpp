#include "core/com/settings_bundle/bundle_routes.hpp"

#include <utility>

#include "core/http/error_reply.hpp"
#include "core/http/json_body.hpp"
#include "core/http/state_key.hpp"
#include "core/records/handler_replies.hpp"
#include "core/settings_records/bundle_import.hpp"
#include "core/settings_records/messages.hpp"
#include "core/settings_records/settings_bundle.hpp"

namespace vandrelle::com::settings_bundle {

namespace {

namespace sr = settings_records;

constexpr std::string_view kInvalidBody = "Invalid request body";
constexpr std::string_view kPasswordRequired = "Current password is required";
constexpr std::string_view kOverwriteRequired = "overwrite must be true";
constexpr std::string_view kUnsupportedSchema = "Unsupported bundle schema";
constexpr std::string_view kUnsupportedVersion = "Unsupported bundle version";
constexpr std::string_view kUnauthorized = "Unauthorized";
// A route table that does not hand the routes their settings states is a fault of the daemon.
constexpr std::string_view kNoSettingsStates = "Settings states are not available";

void refuse(http::HttpReply& reply, std::uint16_t status, std::string_view text) {
  http::refuse(reply, http::Refusal{http::RefusalStyle::json_error, text, status});
}

// The settings home of a request: the states from the route states, the loaded main settings from
// the settings record every route gets. Answers none when a state is missing (a route table fault).
std::optional<sr::SettingsHome> home_of(http::RequestContext& context, const std::filesystem::path& root) {
  auto config = context.states.get(http::kSettingsState);
  auto llm = context.states.get(http::kLlmConfigState);
  auto rules = context.states.get(http::kContentRulesState);
  auto servers = context.states.get(http::kRemoteServersState);
  auto tokens = context.states.get(http::kRemoteTokensState);
  auto mounts = context.states.get(http::kRemoteMountsState);
  if (!config || !*config || !llm || !*llm || !rules || !*rules || !servers || !*servers || !tokens ||
      !*tokens || !mounts || !*mounts)
    return std::nullopt;
  sr::SettingsHome home;
  home.root = root;
  home.loaded_config = **config;
  home.states = {*llm, *rules, *servers, *tokens, *mounts};
  return home;
}

bool password_confirmed(const BundleRouteInputs& inputs, const std::optional<std::string>& entered) {
  if (!entered) return false;
  const std::string_view password = sr::normalize_entered_password(*entered);
  return !password.empty() && inputs.verify_password(password);
}

}  // namespace

json::Status read_json(json::Reader& r, SettingsBundleExportReq& out) {
  return json::read_record(r, "SettingsBundleExportReq",
                           {json::defaulted("include_tokens", out.include_tokens),
                            json::defaulted("current_password", out.current_password)});
}

json::Status read_json(json::Reader& r, SettingsBundleImportReq& out) {
  // "overwrite" may be left out of an object (false) but not be null; "backend" is kept whole here
  // and read as a bundle by the handler, where a malformed bundle makes the body invalid too.
  return json::read_record(
      r, "SettingsBundleImportReq",
      {json::required("current_password", out.current_password), json::defaulted("overwrite", out.overwrite),
       json::required("backend", out.backend), json::defaulted("schema", out.schema),
       json::defaulted("version", out.version)});
}

http::Handler settings_bundle_export_handler(BundleRouteInputs inputs) {
  return [inputs = std::move(inputs)](http::RequestContext& context) {
    // A body that cannot be read counts as an empty one: no password, tokens included.
    SettingsBundleExportReq body;
    if (http::has_json_content_type(context.request)) {
      if (auto read = json::parse<SettingsBundleExportReq>(http::json_body_text(context.request)))
        body = *read;
    }
    if (!inputs.check_token(context.request) || !password_confirmed(inputs, body.current_password))
      return refuse(context.reply, 401, kUnauthorized);
    const auto home = home_of(context, inputs.root);
    if (!home) return refuse(context.reply, 500, kNoSettingsStates);
    const bool include_tokens = body.include_tokens.value_or(true);
    http::reply_json(context.reply,
                     sr::write_bundle_export_response(sr::collect_backend_bundle(*home, include_tokens)));
  };
}

http::Handler settings_bundle_import_handler(BundleRouteInputs inputs) {
  return [inputs = std::move(inputs)](http::RequestContext& context) {
    std::optional<SettingsBundleImportReq> body;
    std::optional<sr::SettingsBackendBundle> bundle;
    if (http::has_json_content_type(context.request)) {
      if (auto read = json::parse<SettingsBundleImportReq>(http::json_body_text(context.request))) {
        json::Reader inner = read->backend.reader();
        if (auto backend = sr::read_settings_backend_bundle(inner)) {
          body = std::move(*read);
          bundle = std::move(*backend);
        }
      }
    }
    if (!body) return refuse(context.reply, 400, kInvalidBody);
    if (sr::normalize_entered_password(body->current_password).empty())
      return refuse(context.reply, 400, kPasswordRequired);
    if (!body->overwrite) return refuse(context.reply, 400, kOverwriteRequired);
    if (body->schema != sr::msg::kBundleSchema) return refuse(context.reply, 400, kUnsupportedSchema);
    if (body->version != sr::kBundleVersion) return refuse(context.reply, 400, kUnsupportedVersion);
    if (!inputs.check_token(context.request) || !password_confirmed(inputs, body->current_password))
      return refuse(context.reply, 401, kUnauthorized);
    const auto home = home_of(context, inputs.root);
    if (!home) return refuse(context.reply, 500, kNoSettingsStates);
    const auto rebuild = [&] { return inputs.rebuild_annotations(context); };
    auto imported = sr::import_backend_bundle(*bundle, *home, rebuild);
    if (!imported) {
      if (imported.error().no_space)
        return refuse(context.reply, http::kNoSpaceStatus, http::kNoSpaceLeftText);
      return refuse(context.reply, 500, imported.error().message);
    }
    if (inputs.adopt_imported_settings) inputs.adopt_imported_settings();
    http::reply_json(context.reply, records::write_bundle_import_response(*imported));
  };
}

}  // namespace vandrelle::com::settings_bundle
