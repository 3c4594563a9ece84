#include "core/settings_records/share_config.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "core/settings/work_paths.hpp"
#include "core/settings_records/messages.hpp"
#include "core/settings_records/settings_file.hpp"
#include "core/settings_records/text_util.hpp"
#include "core/util/json/record_reader.hpp"

namespace vandrelle::settings_records {

json::Status read_json(json::Reader& r, ShareItem& out) {
  return json::read_record(r, msg::kRecordShareItem,
                           {json::required("name", out.name), json::required("root", out.root),
                            json::defaulted("read_only", out.read_only)});
}

json::Status read_json(json::Reader& r, ShareUser& out) {
  return json::read_record(r, msg::kRecordShareUser,
                           {json::required("username", out.username),
                            json::required("password", out.password), json::defaulted("shares", out.shares)});
}

json::Status read_json(json::Reader& r, ShareConfig& out) {
  return json::read_record(
      r, msg::kRecordShareConfig,
      {json::defaulted("enabled", out.enabled), json::defaulted("base_path", out.base_path),
       json::defaulted("users", out.users)});
}

json::Status read_json(json::Reader& r, ShareUserUpdateRequest& out) {
  return json::read_record(
      r, msg::kRecordShareUserUpdateRequest,
      {json::required("username", out.username), json::defaulted("password", out.password),
       json::defaulted("shares", out.shares)});
}

void write_json(json::Writer& w, const ShareItem& v) {
  w.begin_object();
  w.member("name", v.name);
  w.member("root", v.root);
  w.member("read_only", v.read_only);
  w.end_object();
}

void write_json(json::Writer& w, const ShareUser& v) {
  w.begin_object();
  w.member("username", v.username);
  w.member("password", v.password);
  write_share_items(w, v.shares);
  w.end_object();
}

void write_json(json::Writer& w, const ShareConfig& v) {
  w.begin_object();
  w.member("enabled", v.enabled);
  w.member("base_path", v.base_path);
  w.member("users", v.users);
  w.end_object();
}

void write_share_items(json::Writer& w, const std::vector<ShareItem>& items) { w.member("shares", items); }

json::Result<ShareConfig> deserialize_share_config(std::string_view text) {
  return json::parse<ShareConfig>(text);
}

json::Result<ShareConfig> deserialize_share_config_nested(json::Reader& r) {
  ShareConfig out;
  if (auto s = r.read(out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

json::Result<std::vector<ShareUserUpdateRequest>> deserialize_share_user_update_requests(json::Reader& r) {
  std::vector<ShareUserUpdateRequest> out;
  if (auto s = r.read(out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

std::string write_share_config(const ShareConfig& config) {
  return json::to_text(config, json::Writer::Style::kIndented);
}

ShareConfig default_share_config() { return ShareConfig{}; }

std::string share_base_path(std::string_view base_path) {
  std::string_view p = detail::trim(base_path);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return std::string(msg::kDefaultShareBasePath);
  return p.front() == '/' ? std::string(p) : fmt::format("/{}", p);
}

std::expected<ShareConfig, Error> load_share_config(const std::filesystem::path& root) {
  auto text = base::read_file(root / settings::work_paths::kShareConfigPath);
  if (!text)
    return std::unexpected(Error::read(std::string(msg::kCouldNotReadShare), text.error().message()));
  auto config = deserialize_share_config(*text);
  if (!config)
    return std::unexpected(Error::parse(std::string(msg::kCouldNotParseShare), config.error().message()));
  return std::move(*config);
}

std::expected<void, Error> save_share_config(ShareConfig config, const std::filesystem::path& root,
                                             const PasswordHashCost& cost) {
  // Clear values from older files are hashed here, the one place every rewrite passes through,
  // so a password never stays readable in the file longer than until the next save.
  for (auto& user : config.users) {
    if (user.password.empty() || is_share_password_hash(user.password)) continue;
    auto hashed = hash_share_password(user.password, cost);
    if (!hashed) return std::unexpected(std::move(hashed.error()));
    user.password = std::move(*hashed);
  }
  // Owner-only: the file holds the share users' password verifiers.
  auto written =
      detail::write_settings_file(root / settings::work_paths::kShareConfigPath, write_share_config(config),
                                  detail::FileMode::kOwnerOnly, /*create_parents=*/true);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

const ShareConfig& share_config_lazy() {
  static const ShareConfig config = [] {
    auto loaded = load_share_config();
    if (loaded) return std::move(*loaded);
    base::log(base::LogLevel::error, "settings_records",
              fmt::format("{}{}", msg::kFailedToLoadShareConfig, loaded.error().to_string()));
    return default_share_config();
  }();
  return config;
}

}  // namespace vandrelle::settings_records
