// The WebDAV share settings, "config/share_config.json": whether the share is served, under
// which URL path, its users and each user's folders. `ShareUserUpdateRequest` is the form in
// which the share settings route receives a user; it is only read.
//
// Readers take the object or the positional form, refuse null everywhere and trim nothing. A
// user's "password" holds the stored form of share_password.hpp and is carried unchanged by
// readers and writers; only save_share_config replaces clear values by their hash.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings_records/error.hpp"
#include "core/settings_records/share_password.hpp"
#include "core/util/json/reader.hpp"
#include "core/util/json/writer.hpp"

namespace vandrelle::settings_records {

struct ShareItem {
  std::string name;  // first path segment below the base path
  std::string root;  // the local folder served under it
  bool read_only = false;

  bool operator==(const ShareItem&) const = default;
};

struct ShareUser {
  std::string username;
  std::string password;  // stored form: a hash, or a legacy clear value
  std::vector<ShareItem> shares;

  bool operator==(const ShareUser&) const = default;
};

struct ShareConfig {
  bool enabled = false;
  std::string base_path = "/share";
  std::vector<ShareUser> users;

  bool operator==(const ShareConfig&) const = default;
};

struct ShareUserUpdateRequest {
  std::string username;
  std::string password;  // a new clear password, or empty to keep the stored one
  std::vector<ShareItem> shares;

  bool operator==(const ShareUserUpdateRequest&) const = default;
};

json::Status read_json(json::Reader& r, ShareItem& out);
json::Status read_json(json::Reader& r, ShareUser& out);
json::Status read_json(json::Reader& r, ShareConfig& out);
json::Status read_json(json::Reader& r, ShareUserUpdateRequest& out);
// Compact or indented by the writer's style; every key in table order.
void write_json(json::Writer& w, const ShareItem& v);
void write_json(json::Writer& w, const ShareUser& v);
void write_json(json::Writer& w, const ShareConfig& v);

// A whole document; only white space may follow.
json::Result<ShareConfig> deserialize_share_config(std::string_view text);
// A record standing as a value at the reader's position (a bundle's "share_config").
json::Result<ShareConfig> deserialize_share_config_nested(json::Reader& r);
// The "users" list of the share settings request body.
json::Result<std::vector<ShareUserUpdateRequest>> deserialize_share_user_update_requests(json::Reader& r);

// The indented file text.
std::string write_share_config(const ShareConfig& config);
// The member "shares" with the list, into the user object the caller has open.
void write_share_items(json::Writer& w, const std::vector<ShareItem>& items);

// Not enabled, base path "/share", no users.
ShareConfig default_share_config();

// The base path as the share serves it: trimmed, with a leading "/" and no trailing "/"; an
// empty result or a lone "/" gives "/share".
std::string share_base_path(std::string_view base_path);

// Reads "config/share_config.json" under `root`. Errors: kRead "could not read share_config.json",
// kParse "could not parse share_config.json", each with the underlying cause.
std::expected<ShareConfig, Error> load_share_config(const std::filesystem::path& root = {});

// Replaces "config/share_config.json" under `root` atomically, owner-only (0600), creating "config",
// with the indented text,
// after replacing every non-empty password that is not yet a hash by its hash. Fails with
// kHash when a hash cannot be computed (the file is then not touched) or kWrite.
std::expected<void, Error> save_share_config(ShareConfig config, const std::filesystem::path& root = {},
                                             const PasswordHashCost& cost = {});

// The process-wide record, loaded on first use from the working directory; when that fails it
// prints "Failed to load share_config.json: <error>" on standard error and holds the default
// record. Never reloaded. Thread-safe.
const ShareConfig& share_config_lazy();

}  // namespace vandrelle::settings_records
