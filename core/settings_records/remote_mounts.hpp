// Peers whose file index is mounted into local search automatically (`RemoteMountConfig`, stored
// in "config/remote_mounts.json"), and the two records of a mount request, `ServerEntry` and
// `MonitorEntry`, which are only read.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings_records/error.hpp"
#include "core/util/json/reader.hpp"
#include "core/util/json/writer.hpp"

namespace vandrelle::settings_records {

struct RemoteMountConfig {
  std::string server_name;
  bool enabled = true;
  bool monitor = false;
  std::string callback_base_url;
  std::int64_t callback_protocol = 3;

  bool operator==(const RemoteMountConfig&) const = default;
};

struct ServerEntry {
  std::string name;
  bool monitor = false;
  bool auto_mount = false;

  bool operator==(const ServerEntry&) const = default;
};

struct MonitorEntry {
  std::string base_url;
  std::int64_t protocol = 0;

  bool operator==(const MonitorEntry&) const = default;
};

json::Status read_json(json::Reader& r, RemoteMountConfig& out);
json::Status read_json(json::Reader& r, ServerEntry& out);
json::Status read_json(json::Reader& r, MonitorEntry& out);
void write_json(json::Writer& w, const RemoteMountConfig& v);

// The whole text of the file: one array, white space around it only.
json::Result<std::vector<RemoteMountConfig>> parse_remote_mounts(std::string_view text);
json::Result<std::vector<RemoteMountConfig>> deserialize_remote_mounts(json::Reader& r);
json::Result<std::vector<ServerEntry>> deserialize_server_entries(json::Reader& r);
json::Result<MonitorEntry> deserialize_monitor_entry(json::Reader& r);

// The file text: an indented array, "[]" when empty, no line break at the end.
std::string serialize_remote_mounts_file(const std::vector<RemoteMountConfig>& mounts);
void write_remote_mounts_field(json::Writer& w, const std::vector<RemoteMountConfig>& mounts);

// Replaces "config/remote_mounts.json" under `root` (creating "config"). Answers the file
// system's message on failure.
std::expected<void, Error> write_remote_mounts_file(const std::vector<RemoteMountConfig>& mounts,
                                                    const std::filesystem::path& root = {});

// The mount table's loader: as load_remote_servers, an unusable file is kept aside before an
// empty list is returned.
std::vector<RemoteMountConfig> load_remote_mounts(const std::filesystem::path& root = {});

// The mount table's saver: into an existing "config" folder; the caller may ignore the result.
std::expected<void, Error> save_remote_mounts(const std::vector<RemoteMountConfig>& mounts,
                                              const std::filesystem::path& root = {});

}  // namespace vandrelle::settings_records
