/*
 * Drives the two settings bundle routes, export and import, through a real route tree inside the
 * test process, with no socket. The fixture builds a fresh temporary root, in-memory settings and
 * both handlers for each test, and its post helper sends one request and returns the status and
 * body. The handlers' outside effects are observed in two ways: a counter raised by the annotation
 * rebuild callback, and the number of entries in the backup folder. One test walks the import's
 * refusals and then one accepted import, the other covers the export's password and token rules.
 */
#include "core/com/settings_bundle/bundle_routes.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "core/http/json_body.hpp"
#include "core/http/state_key.hpp"
#include "core/settings/config.hpp"
#include "core/settings/work_paths.hpp"
#include "core/settings_records/shared_states.hpp"

namespace vandrelle::com::settings_bundle {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kValidToken = "valid-token";
constexpr std::string_view kPassword = "s3cret pass";

class BundleRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "config");
    // This configuration lives only in memory and SetUp writes no config file, which is why the
    // import test can treat an existing config file as proof that a refused request wrote
    // something.
    auto config =
        std::make_shared<const settings::Config>(settings::first_start_config(std::string(kPassword)));
    states_ = settings_records::open_settings_states(dir_.path());
    BundleRouteInputs inputs;
    inputs.root = dir_.path();
    // A request without the header yields no value, which compares unequal to the token, so a
    // missing and a wrong token are refused alike.
    inputs.check_token = [](const http::HttpRequest& request) {
      return request.headers.get("authorization") == kValidToken;
    };
    inputs.verify_password = [](std::string_view password) { return password == kPassword; };
    // Captures the fixture, which owns root_ and so outlives the handlers that hold this callback.
    // It reports success each time, so only the number of calls matters to the tests.
    inputs.rebuild_annotations = [this](http::RequestContext&) {
      ++rebuilds_;
      return std::expected<void, settings_records::Error>{};
    };
    // Puts the settings into every request's state map before the handler runs. The copy of
    // states_ refers to the same underlying stores as the fixture's member, so a test that later
    // calls replace on states_ changes what the routes answer.
    const auto fill = http::route_state_mw([config, states = states_](http::RequestStateMap& map) {
      map.put(http::kSettingsState, config);
      map.put(http::kLlmConfigState, states.llm_config);
      map.put(http::kContentRulesState, states.content_rules);
      map.put(http::kRemoteServersState, states.remote_servers);
      map.put(http::kRemoteTokensState, states.remote_tokens);
      map.put(http::kRemoteMountsState, states.remote_mounts);
    });
    // The tree is an empty root, then "api", then the two routes, so a request path reads
    // "/api/settings_bundle/export". Both routes accept POST only and get the same fill step and
    // inputs.
    http::Route api = http::Route::at("api");
    api.child(
        http::Route::at("settings_bundle/export")
            .with(fill)
            .child(http::Route::method_filter(http::Method::post, settings_bundle_export_handler(inputs))));
    api.child(
        http::Route::at("settings_bundle/import")
            .with(fill)
            .child(http::Route::method_filter(http::Method::post, settings_bundle_import_handler(inputs))));
    root_.child(std::move(api));
  }

  struct Answer {
    std::uint16_t status;
    std::string body;
  };
  // An empty token or type leaves that header out altogether instead of sending it with an empty
  // value, which is how the table below expresses "no token" and "no content type".
  Answer post(std::string_view path, std::string body, std::string_view token = kValidToken,
              std::string_view type = "application/json") {
    http::HttpRequest request;
    request.method = http::Method::post;
    request.target = std::string(path);
    if (!token.empty()) request.headers.set("authorization", std::string(token));
    if (!type.empty()) request.headers.set("content-type", std::string(type));
    request.body = std::move(body);
    http::HttpReply reply;
    http::serve_request(root_, request, reply);
    return {reply.status, reply.body()};
  }
  std::size_t backups() const {
    const fs::path dir = dir_.path() / "backups/settings_bundle";
    // The folder does not exist until a first backup is made, and a directory_iterator on a
    // missing folder throws, so absence has to be counted as 0 here.
    if (!fs::exists(dir)) return 0;
    // Counts direct entries only: a backup counts once, however many files it may hold.
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }

  base::testing::TempDir dir_{"vandrelle-bundle-routes-"};
  settings_records::SettingsStates states_;
  http::Route root_ = http::Route::at("");
  int rebuilds_ = 0;
};

// The import's checks run in order and the first one that fails answers; none of them writes a
// file, makes a backup or rebuilds the annotations.
TEST_F(BundleRoutesTest, ImportCheckTable) {
  // Completes a body that was left open after its backend value:
  // {"current_password":"p","overwrite":true,"backend":{} plus this tail becomes one closed object
  // with a valid schema and version, so such a case fails for the one reason it names.
  const std::string ok_tail = R"(,"schema":"vandrelle.settings.bundle","version":1})";
  struct Case {
    std::string name;
    std::string body;
    std::uint16_t status;
    std::string error;
    // The last two members have defaults because most cases send a valid token and JSON.
    // Initialisation is by position, so a case that changes the type must spell out the token
    // before it.
    std::string token = std::string(kValidToken);
    std::string type = "application/json";
  };
  // Several cases break more than one rule to pin down the order. "incomplete record" has a blank
  // password and overwrite false, yet the missing backend answers first; "blank password first"
  // also lacks a schema, yet the password answers. The password "p" used in most rows is not the
  // real one, so their 400 shows that the body, schema and version are judged before the password
  // is compared. Absent or null schema counts as unsupported, while a null overwrite or a text
  // version makes the whole body invalid.
  const Case cases[] = {
      {"incomplete record", R"({"current_password":" ","overwrite":false})", 400, "Invalid request body"},
      {"empty body", "", 400, "Invalid request body"},
      {"no content type", R"({"current_password":"p","overwrite":true,"backend":{})" + ok_tail, 400,
       "Invalid request body", std::string(kValidToken), ""},
      {"text content type", R"({"current_password":"p","overwrite":true,"backend":{})" + ok_tail, 400,
       "Invalid request body", std::string(kValidToken), "text/plain"},
      {"overwrite null", R"({"current_password":"p","overwrite":null,"backend":{})" + ok_tail, 400,
       "Invalid request body"},
      {"version as text",
       R"({"current_password":"p","overwrite":true,"backend":{},"schema":"vandrelle.settings.bundle","version":"1"})",
       400, "Invalid request body"},
      {"version 1.5",
       R"({"current_password":"p","overwrite":true,"backend":{},"schema":"vandrelle.settings.bundle","version":1.5})",
       400, "Invalid request body"},
      {"malformed bundle",
       R"({"current_password":"p","overwrite":true,"backend":{"share_config":null})" + ok_tail, 400,
       "Invalid request body"},
      {"two values", R"(["p",true])", 400, "Invalid request body"},
      {"six values", R"(["p",true,{},"vandrelle.settings.bundle",1,0])", 400, "Invalid request body"},
      {"blank password first", R"({"current_password":" \u3000","overwrite":false,"backend":{}})", 400,
       "Current password is required"},
      {"overwrite missing", R"({"current_password":"p","backend":{}})", 400, "overwrite must be true"},
      {"schema case",
       R"({"current_password":"p","overwrite":true,"backend":{},"schema":"Vandrelle.settings.bundle","version":1})",
       400, "Unsupported bundle schema"},
      {"schema trailing space",
       R"({"current_password":"p","overwrite":true,"backend":{},"schema":"vandrelle.settings.bundle ","version":1})",
       400, "Unsupported bundle schema"},
      {"schema null", R"({"current_password":"p","overwrite":true,"backend":{},"schema":null,"version":1})",
       400, "Unsupported bundle schema"},
      {"array of three", R"(["p",true,{}])", 400, "Unsupported bundle schema"},
      {"version 2",
       R"({"current_password":"p","overwrite":true,"backend":{},"schema":"vandrelle.settings.bundle","version":2})",
       400, "Unsupported bundle version"},
      {"version missing",
       R"({"current_password":"p","overwrite":true,"backend":{},"schema":"vandrelle.settings.bundle"})", 400,
       "Unsupported bundle version"},
      {"wrong password", R"({"current_password":"nope","overwrite":true,"backend":{})" + ok_tail, 401,
       "Unauthorized"},
      {"no token", R"({"current_password":"s3cret pass","overwrite":true,"backend":{})" + ok_tail, 401,
       "Unauthorized", ""},
  };
  // All cases share one fixture, so the checks after the loop cover the side effects of every
  // refused request together.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = post("/api/settings_bundle/import", c.body, c.token, c.type);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, R"({"error":")" + c.error + R"("})");
  }
  EXPECT_EQ(backups(), 0u);
  EXPECT_EQ(rebuilds_, 0);
  EXPECT_FALSE(fs::exists(dir_.path() / settings::work_paths::kConfigPath));

  // The password is typed with spaces around it; the bundle is the array form with all five values.
  const Answer done = post("/api/settings_bundle/import",
                           R"([" s3cret pass ",true,{"remote_tokens":{}},"vandrelle.settings.bundle",1])");
  // Success here also shows that the spaces around the password are dropped before it is compared,
  // as the verify callback accepts only the exact text.
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(
      done.body,
      R"({"success":true,"restart_required":true,"rules_reindex_required":true,"warnings":["config: not in the bundle, current settings kept","share_config: not in the bundle, current settings kept","sync_config: not in the bundle, current settings kept","llm_config: not in the bundle, current settings kept","rules: not in the bundle, current settings kept","remote_servers: not in the bundle, current settings kept","remote_mounts: not in the bundle, current settings kept","search_annotations: not in the bundle, current settings kept"],"applied_modules":["remote_tokens"]})");
  // One accepted import leaves exactly one backup. The rebuild also runs once, although this
  // bundle carries no annotations and applies nothing but an empty remote_tokens.
  EXPECT_EQ(backups(), 1u);
  EXPECT_EQ(rebuilds_, 1);
}

// The export needs the password again, honours "include_tokens": false, and answers the bundle.
TEST_F(BundleRoutesTest, ExportAsksThePassword) {
  // Gives the store one recognisable token, so that the searches below can tell an export that
  // carries tokens from one that leaves them out.
  states_.remote_tokens->replace(
      {{"peer", {"https://peer.invalid", 1, "peer-token", settings_records::Platform::kLinux}}});
  // An empty body, a wrong password and a bad token with the right password all get the same 401,
  // so the status does not tell the caller which part was refused.
  EXPECT_EQ(post("/api/settings_bundle/export", "").status, 401);
  EXPECT_EQ(post("/api/settings_bundle/export", R"({"current_password":"wrong"})").status, 401);
  EXPECT_EQ(post("/api/settings_bundle/export", R"({"current_password":"s3cret pass"})", "bad").status, 401);
  const Answer full = post("/api/settings_bundle/export", R"({"current_password":"s3cret pass"})");
  ASSERT_EQ(full.status, 200);
  // rfind with position 0 can match only at the start, so the result 0 means the body begins with
  // this text. The rest of the bundle is not pinned here.
  EXPECT_EQ(
      full.body.rfind(
          R"({"success":true,"schema":"vandrelle.settings.bundle","version":1,"backend":{"config":{)", 0),
      0u);
  EXPECT_NE(full.body.find("peer-token"), std::string::npos);
  // The configuration was created from this password, so the export must not carry it in plain
  // text.
  EXPECT_EQ(full.body.find(std::string(kPassword)), std::string::npos);
  const Answer bare =
      post("/api/settings_bundle/export", R"({"current_password":"s3cret pass","include_tokens":false})");
  ASSERT_EQ(bare.status, 200);
  // Without tokens the module is still present but empty, so the bundle keeps its shape.
  EXPECT_NE(bare.body.find(R"("remote_tokens":{})"), std::string::npos);
  // A non-boolean include_tokens is refused with 401, not 400: on this route a body that cannot be
  // read is answered like a failed password.
  EXPECT_EQ(post("/api/settings_bundle/export", R"({"current_password":"s3cret pass","include_tokens":"no"})")
                .status,
            401);
}

}  // namespace
}  // namespace vandrelle::com::settings_bundle
