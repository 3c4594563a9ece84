#include "core/settings_records/remote_servers.hpp"

#include <array>

#include "core/settings/work_paths.hpp"
#include "core/settings_records/messages.hpp"
#include "core/settings_records/settings_file.hpp"
#include "core/util/json/messages.hpp"
#include "core/util/json/record_reader.hpp"

namespace vandrelle::settings_records {

namespace {

constexpr std::array<std::string_view, 4> kPlatformNames = {"windows", "macos", "linux", "unknown"};

}  // namespace

json::Status read_platform(json::Reader& r, Platform& out) {
  // Only the name as a string; the {"name": null} form the generic variant reader also takes is
  // not a platform.
  if (r.peek() != json::Kind::kString) return std::unexpected(r.invalid_type(json::msg::kExpectString));
  auto index = r.read_variant(kPlatformNames);
  if (!index) return std::unexpected(std::move(index.error()));
  out = static_cast<Platform>(*index);
  return {};
}

std::string_view platform_name(Platform p) { return kPlatformNames[static_cast<std::size_t>(p)]; }

json::Status read_json(json::Reader& r, RemoteServerStruct& out) {
  return json::read_record(
      r, msg::kRecordRemoteServerStruct,
      {json::required("name", out.name), json::required("base_url", out.base_url),
       json::required("protocol", out.protocol), json::required("username", out.username),
       json::required("password", out.password)});
}

json::Status read_json(json::Reader& r, RemoteServerToken& out) {
  return json::read_record(
      r, msg::kRecordRemoteServerToken,
      {json::required("base_url", out.base_url), json::required("protocol", out.protocol),
       json::required("token", out.token),
       json::custom<read_platform>("platform", json::Presence::kDefaulted, out.platform)});
}

void write_json(json::Writer& w, const RemoteServerStruct& v) {
  w.begin_object();
  w.member("name", v.name);
  w.member("base_url", v.base_url);
  w.member("protocol", v.protocol);
  w.member("username", v.username);
  w.member("password", v.password);
  w.end_object();
}

void write_json(json::Writer& w, const RemoteServerToken& v) {
  w.begin_object();
  w.member("base_url", v.base_url);
  w.member("protocol", v.protocol);
  w.member("token", v.token);
  w.member("platform", platform_name(v.platform));
  w.end_object();
}

json::Result<std::vector<RemoteServerStruct>> parse_remote_servers(std::string_view text) {
  return json::parse<std::vector<RemoteServerStruct>>(text);
}

json::Result<std::vector<RemoteServerStruct>> deserialize_remote_server(json::Reader& r) {
  std::vector<RemoteServerStruct> out;
  if (auto s = r.read(out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

json::Result<RemoteTokens> deserialize_remote_tokens(json::Reader& r) {
  RemoteTokens out;
  if (auto s = r.read(out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

std::string serialize_remote_servers_file(const std::vector<RemoteServerStruct>& servers) {
  return json::to_text(servers, json::Writer::Style::kIndented);
}

void write_remote_servers_field(json::Writer& w, const std::vector<RemoteServerStruct>& servers) {
  w.member("remote_servers", servers);
}

void write_remote_tokens_field(json::Writer& w, const RemoteTokens& tokens) {
  w.member("remote_tokens", tokens);
}

std::string serialize_remote_login_body(std::string_view username, std::string_view password) {
  json::Writer w;
  w.begin_object();
  w.member("username", username);
  w.member("password", password);
  w.end_object();
  return std::move(w).take();
}

std::expected<void, Error> write_remote_servers_file(const std::vector<RemoteServerStruct>& servers,
                                                     const std::filesystem::path& root) {
  return detail::write_settings_file(root / settings::work_paths::kRemoteServersPath,
                                     serialize_remote_servers_file(servers), detail::FileMode::kOwnerOnly,
                                     /*create_parents=*/true);
}

std::vector<RemoteServerStruct> load_remote_servers(const std::filesystem::path& root) {
  return detail::load_table_file<RemoteServerStruct>(root / settings::work_paths::kRemoteServersPath,
                                                     parse_remote_servers);
}

std::expected<void, Error> save_remote_servers(const std::vector<RemoteServerStruct>& servers,
                                               const std::filesystem::path& root) {
  return detail::write_settings_file(root / settings::work_paths::kRemoteServersPath,
                                     serialize_remote_servers_file(servers), detail::FileMode::kOwnerOnly,
                                     /*create_parents=*/false);
}

}  // namespace vandrelle::settings_records
