// The settings bundle routes of the local API.
//
//   POST /api/settings_bundle/export  settings_bundle_export_handler  token
//   POST /api/settings_bundle/import  settings_bundle_import_handler  token
//
// Both carry every backend secret (provider tokens, peer passwords, share password hashes), so
// besides the login token each asks for the account password again. Refusals are {"error": text}.
// The routes read the five settings states from their route states (kLlmConfigState ...); the
// import also needs the name index (kCoreDataState) for the annotation rebuild. Thread-safe.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/router.hpp"
#include "core/settings/config.hpp"
#include "core/settings_records/error.hpp"
#include "core/util/json/json.hpp"

namespace vandrelle::com::settings_bundle {

// The export body: {"include_tokens": bool or null, "current_password": text}, or the same two
// values as an array. An unreadable body counts as an empty one.
struct SettingsBundleExportReq {
  std::optional<bool> include_tokens;
  std::optional<std::string> current_password;
};

// The import body: an object, or an array of three to five values in this order.
struct SettingsBundleImportReq {
  std::string current_password;
  bool overwrite = false;
  json::RawValue backend;  // a SettingsBackendBundle, read whole when the body is read
  std::optional<std::string> schema;
  std::optional<std::uint32_t> version;
};
json::Status read_json(json::Reader& r, SettingsBundleExportReq& out);
json::Status read_json(json::Reader& r, SettingsBundleImportReq& out);

struct BundleRouteInputs {
  // The working folder that holds "config" and receives "backups".
  std::filesystem::path root;
  // The token check of the route's hoop, run again by the handler.
  std::function<bool(const http::HttpRequest&)> check_token;
  // True when `password` (already normalised) is the account password, normalised alike.
  std::function<bool(std::string_view password)> verify_password;
  // Rebuilds the search-annotation runtime from the annotations file; the request gives access to
  // the route's states (the name index). The error's text ends the reply's "error".
  std::function<std::expected<void, settings_records::Error>(http::RequestContext&)> rebuild_annotations;
  // Makes the running account and settings state take the main settings file as the import wrote
  // it, so that a password change or a settings store before the restart starts from the imported
  // record instead of writing the old one back. Optional.
  std::function<void()> adopt_imported_settings;
};

http::Handler settings_bundle_export_handler(BundleRouteInputs inputs);
http::Handler settings_bundle_import_handler(BundleRouteInputs inputs);

}  // namespace vandrelle::com::settings_bundle
