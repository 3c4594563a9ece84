#include "core/settings_records/remote_mounts.hpp"

#include "core/settings/work_paths.hpp"
#include "core/settings_records/messages.hpp"
#include "core/settings_records/settings_file.hpp"
#include "core/util/json/record_reader.hpp"

namespace vandrelle::settings_records {

json::Status read_json(json::Reader& r, RemoteMountConfig& out) {
  return json::read_record(
      r, msg::kRecordRemoteMountConfig,
      {json::required("server_name", out.server_name), json::defaulted("enabled", out.enabled),
       json::defaulted("monitor", out.monitor), json::defaulted("callback_base_url", out.callback_base_url),
       json::defaulted("callback_protocol", out.callback_protocol)});
}

json::Status read_json(json::Reader& r, ServerEntry& out) {
  return json::read_record(r, msg::kRecordServerEntry,
                           {json::required("name", out.name), json::required("monitor", out.monitor),
                            json::defaulted("auto_mount", out.auto_mount)});
}

json::Status read_json(json::Reader& r, MonitorEntry& out) {
  return json::read_record(
      r, msg::kRecordMonitorEntry,
      {json::required("base_url", out.base_url), json::required("protocol", out.protocol)});
}

void write_json(json::Writer& w, const RemoteMountConfig& v) {
  w.begin_object();
  w.member("server_name", v.server_name);
  w.member("enabled", v.enabled);
  w.member("monitor", v.monitor);
  w.member("callback_base_url", v.callback_base_url);
  w.member("callback_protocol", v.callback_protocol);
  w.end_object();
}

json::Result<std::vector<RemoteMountConfig>> parse_remote_mounts(std::string_view text) {
  return json::parse<std::vector<RemoteMountConfig>>(text);
}

json::Result<std::vector<RemoteMountConfig>> deserialize_remote_mounts(json::Reader& r) {
  std::vector<RemoteMountConfig> out;
  if (auto s = r.read(out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

json::Result<std::vector<ServerEntry>> deserialize_server_entries(json::Reader& r) {
  std::vector<ServerEntry> out;
  if (auto s = r.read(out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

json::Result<MonitorEntry> deserialize_monitor_entry(json::Reader& r) {
  MonitorEntry out;
  if (auto s = r.read(out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

std::string serialize_remote_mounts_file(const std::vector<RemoteMountConfig>& mounts) {
  return json::to_text(mounts, json::Writer::Style::kIndented);
}

void write_remote_mounts_field(json::Writer& w, const std::vector<RemoteMountConfig>& mounts) {
  w.member("remote_mounts", mounts);
}

std::expected<void, Error> write_remote_mounts_file(const std::vector<RemoteMountConfig>& mounts,
                                                    const std::filesystem::path& root) {
  return detail::write_settings_file(root / settings::work_paths::kRemoteMountsPath,
                                     serialize_remote_mounts_file(mounts), detail::FileMode::kOrdinary,
                                     /*create_parents=*/true);
}

std::vector<RemoteMountConfig> load_remote_mounts(const std::filesystem::path& root) {
  return detail::load_table_file<RemoteMountConfig>(root / settings::work_paths::kRemoteMountsPath,
                                                    parse_remote_mounts);
}

std::expected<void, Error> save_remote_mounts(const std::vector<RemoteMountConfig>& mounts,
                                              const std::filesystem::path& root) {
  return detail::write_settings_file(root / settings::work_paths::kRemoteMountsPath,
                                     serialize_remote_mounts_file(mounts), detail::FileMode::kOrdinary,
                                     /*create_parents=*/false);
}

}  // namespace vandrelle::settings_records
