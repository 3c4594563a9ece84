// The folder-sync settings, "config/sync_config.json": this instance's device id, the local
// folders that take part (`SyncRoot`), their pairings with folders on peers (`SyncLink`) and the
// pacing of the sync feature.
//
// Readers take the object or the positional form, refuse null everywhere and return what they
// read without trimming or clamping; the loader tidies. All functions but the file loaders and
// savers are pure and thread-safe.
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

struct SyncRoot {
  std::string root_id;
  std::string name;
  std::string path;
  bool enabled = true;
  std::vector<std::string> ignore_patterns;

  bool operator==(const SyncRoot&) const = default;
};

struct SyncLink {
  std::string link_id;
  std::string local_root_id;
  std::string remote_device;
  std::string remote_root_id;
  std::string remote_root_name;
  bool enabled = true;

  bool operator==(const SyncLink&) const = default;
};

struct SyncConfig {
  std::string device_id;
  std::uint32_t chunk_size_mb = 4;        // MiB; the loader maps 0 to 1 and caps at 64
  std::uint64_t scan_interval_secs = 60;  // the loader reads values below 5 as 60
  std::vector<SyncRoot> roots;
  std::vector<SyncLink> links;

  bool operator==(const SyncConfig&) const = default;
};

json::Status read_json(json::Reader& r, SyncRoot& out);
json::Status read_json(json::Reader& r, SyncLink& out);
json::Status read_json(json::Reader& r, SyncConfig& out);
void write_json(json::Writer& w, const SyncRoot& v);
void write_json(json::Writer& w, const SyncLink& v);
void write_json(json::Writer& w, const SyncConfig& v);

// A whole document; only white space may follow.
json::Result<SyncConfig> parse_sync_config(std::string_view text);
// A record standing as a value at the reader's position (a bundle's "sync_config"), and the lists
// "roots" and "links" of the sync settings request; the reader is left after the value.
json::Result<SyncConfig> deserialize_sync_config(json::Reader& r);
json::Result<std::vector<SyncRoot>> deserialize_sync_root(json::Reader& r);
json::Result<std::vector<SyncLink>> deserialize_sync_link(json::Reader& r);
// The compact text (API reply, bundle member) and the indented file text.
std::string serialize_sync_config(const SyncConfig& config);
std::string serialize_sync_config_file(const SyncConfig& config);

// "dev-" and 32 lower-case hexadecimal digits of 16 random bytes.
std::string generate_device_id();
// A fresh device id, chunks of 4 MiB, a 60-second interval, no roots, no links.
SyncConfig default_sync_config();

// The loader's tidy rules: a blank device id gets a new one; root paths are trimmed, lose their
// trailing separators and are put into Unicode NFC; blank root ids, names and link ids are filled
// ("root-"/"link-" plus 16 hex digits; a name from the path's last component, else "SyncRoot");
// blank ignore patterns, roots with a blank path, repeated root ids, links that are incomplete,
// name no remaining root or repeat a link id are dropped; the interval and chunk size are
// brought into range. Answers whether any id was newly made.
bool tidy_sync_config(SyncConfig& config);

// Reads "config/sync_config.json" under `root`; does not fail. A missing file gives the default
// record, which is written (a failed write is ignored). A file that cannot be read or parsed is
// first renamed to "sync_config.json.unreadable-<UTC time>" beside it, then replaced by the
// default record in the same way (when it cannot be renamed, it stays and the defaults are not
// written). A read record is tidied; when that made new ids, the tidied record is written back
// once, so the ids stay the same from one load to the next.
SyncConfig load_sync_config(const std::filesystem::path& root = {});

// Writes the indented text to "config/sync_config.json" under `root`, creating "config".
std::expected<void, Error> save_sync_config(const SyncConfig& config, const std::filesystem::path& root = {});

}  // namespace vandrelle::settings_records
