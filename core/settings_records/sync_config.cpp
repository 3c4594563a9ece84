#include "core/settings_records/sync_config.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "base/utf8.hpp"
#include "core/settings/work_paths.hpp"
#include "core/settings_records/messages.hpp"
#include "core/settings_records/settings_file.hpp"
#include "core/settings_records/text_util.hpp"
#include "core/util/json/record_reader.hpp"
#include "core/util/path/path.hpp"

namespace vandrelle::settings_records {

json::Status read_json(json::Reader& r, SyncRoot& out) {
  return json::read_record(r, msg::kRecordSyncRoot,
                           {json::required("root_id", out.root_id), json::required("name", out.name),
                            json::required("path", out.path), json::defaulted("enabled", out.enabled),
                            json::defaulted("ignore_patterns", out.ignore_patterns)});
}

json::Status read_json(json::Reader& r, SyncLink& out) {
  return json::read_record(
      r, msg::kRecordSyncLink,
      {json::required("link_id", out.link_id), json::required("local_root_id", out.local_root_id),
       json::required("remote_device", out.remote_device),
       json::required("remote_root_id", out.remote_root_id),
       json::defaulted("remote_root_name", out.remote_root_name), json::defaulted("enabled", out.enabled)});
}

json::Status read_json(json::Reader& r, SyncConfig& out) {
  return json::read_record(
      r, msg::kRecordSyncConfig,
      {json::required("device_id", out.device_id), json::defaulted("chunk_size_mb", out.chunk_size_mb),
       json::defaulted("scan_interval_secs", out.scan_interval_secs), json::defaulted("roots", out.roots),
       json::defaulted("links", out.links)});
}

void write_json(json::Writer& w, const SyncRoot& v) {
  w.begin_object();
  w.member("root_id", v.root_id);
  w.member("name", v.name);
  w.member("path", v.path);
  w.member("enabled", v.enabled);
  w.member("ignore_patterns", v.ignore_patterns);
  w.end_object();
}

void write_json(json::Writer& w, const SyncLink& v) {
  w.begin_object();
  w.member("link_id", v.link_id);
  w.member("local_root_id", v.local_root_id);
  w.member("remote_device", v.remote_device);
  w.member("remote_root_id", v.remote_root_id);
  w.member("remote_root_name", v.remote_root_name);
  w.member("enabled", v.enabled);
  w.end_object();
}

void write_json(json::Writer& w, const SyncConfig& v) {
  w.begin_object();
  w.member("device_id", v.device_id);
  w.member("chunk_size_mb", v.chunk_size_mb);
  w.member("scan_interval_secs", v.scan_interval_secs);
  w.member("roots", v.roots);
  w.member("links", v.links);
  w.end_object();
}

json::Result<SyncConfig> parse_sync_config(std::string_view text) { return json::parse<SyncConfig>(text); }

namespace {

template <class T>
json::Result<T> read_value(json::Reader& r) {
  T out;
  if (auto s = r.read(out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

}  // namespace

json::Result<SyncConfig> deserialize_sync_config(json::Reader& r) { return read_value<SyncConfig>(r); }
json::Result<std::vector<SyncRoot>> deserialize_sync_root(json::Reader& r) {
  return read_value<std::vector<SyncRoot>>(r);
}
json::Result<std::vector<SyncLink>> deserialize_sync_link(json::Reader& r) {
  return read_value<std::vector<SyncLink>>(r);
}

std::string serialize_sync_config(const SyncConfig& config) {
  return json::to_text(config, json::Writer::Style::kCompact);
}

std::string serialize_sync_config_file(const SyncConfig& config) {
  return json::to_text(config, json::Writer::Style::kIndented);
}

std::string generate_device_id() { return std::string(msg::kDeviceIdPrefix) + detail::random_hex(16); }

SyncConfig default_sync_config() {
  SyncConfig config;
  config.device_id = generate_device_id();
  return config;
}

namespace {

// Trimmed, without trailing separators (a lone root stays), in NFC: the form in which the
// name index and the watcher name the same folder.
std::string normalise_root_path(std::string_view path) {
  return path::normalize_path_owned(detail::trim(path));
}

std::string name_from_path(std::string_view path) {
  std::string_view p = path;
  while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
  const std::size_t cut = p.find_last_of("/\\");
  const std::string_view last = cut == std::string_view::npos ? p : p.substr(cut + 1);
  if (last.empty() || !base::is_valid_utf8(last)) return std::string(msg::kDefaultSyncRootName);
  return std::string(last);
}

}  // namespace

bool tidy_sync_config(SyncConfig& config) {
  bool made_ids = false;
  if (detail::is_blank(config.device_id)) {
    config.device_id = generate_device_id();
    made_ids = true;
  }
  std::vector<SyncRoot> roots;
  std::set<std::string> root_ids;
  for (auto& root : config.roots) {
    root.path = normalise_root_path(root.path);
    if (root.path.empty()) continue;
    if (detail::is_blank(root.root_id)) {
      root.root_id = std::string(msg::kRootIdPrefix) + detail::random_hex(8);
      made_ids = true;
    }
    if (detail::is_blank(root.name)) root.name = name_from_path(root.path);
    std::erase_if(root.ignore_patterns, [](const std::string& p) { return detail::is_blank(p); });
    if (!root_ids.insert(root.root_id).second) continue;
    roots.push_back(std::move(root));
  }
  config.roots = std::move(roots);
  std::vector<SyncLink> links;
  std::set<std::string> link_ids;
  for (auto& link : config.links) {
    if (detail::is_blank(link.link_id)) {
      link.link_id = std::string(msg::kLinkIdPrefix) + detail::random_hex(8);
      made_ids = true;
    }
    if (detail::is_blank(link.local_root_id) || detail::is_blank(link.remote_device) ||
        detail::is_blank(link.remote_root_id))
      continue;
    if (!root_ids.contains(link.local_root_id)) continue;
    if (!link_ids.insert(link.link_id).second) continue;
    links.push_back(std::move(link));
  }
  config.links = std::move(links);
  if (config.scan_interval_secs < 5) config.scan_interval_secs = 60;
  if (config.chunk_size_mb == 0) config.chunk_size_mb = 1;
  if (config.chunk_size_mb > 64) config.chunk_size_mb = 64;
  return made_ids;
}

namespace {

// The record a file's text holds, tidied; none when the text is not a sync configuration. Ids made
// up at every load would change between two calls, and peers and links would lose track of this
// device and its folders; writing the tidied record once keeps them. A failed write leaves the ids
// of this call, the next load tries again.
std::optional<SyncConfig> read_stored(const detail::ReadOutcome& file, const std::filesystem::path& root) {
  if (file.state != detail::ReadState::kRead) return std::nullopt;
  auto parsed = parse_sync_config(file.text);
  if (!parsed) return std::nullopt;
  SyncConfig config = std::move(*parsed);
  if (tidy_sync_config(config)) (void)save_sync_config(config, root);
  return config;
}

}  // namespace

SyncConfig load_sync_config(const std::filesystem::path& root) {
  const std::filesystem::path path = root / settings::work_paths::kSyncConfigPath;
  if (auto stored = read_stored(detail::read_settings_file(path), root)) return std::move(*stored);
  // No usable file: the defaults take its place, written once, so that this device keeps one id
  // from then on. Two loads at once (the sync scheduler at start and a route) must not make two
  // ids, nor put a second default record aside as if it were the damaged file.
  static std::mutex replacing;
  std::lock_guard lock(replacing);
  const detail::ReadOutcome file = detail::read_settings_file(path);
  if (auto stored = read_stored(file, root)) return std::move(*stored);
  if (file.state != detail::ReadState::kMissing) {
    // What the user had stored stays beside it; when it cannot be moved aside it is not written
    // over either (this load then answers defaults that are not saved).
    const std::string_view why = file.state == detail::ReadState::kUnreadable
                                     ? "could not be read"
                                     : "does not hold a valid sync configuration";
    if (detail::keep_aside(path, why, "started with the default sync configuration").empty())
      return default_sync_config();
  }
  SyncConfig config = default_sync_config();
  (void)save_sync_config(config, root);
  return config;
}

std::expected<void, Error> save_sync_config(const SyncConfig& config, const std::filesystem::path& root) {
  auto written = detail::write_settings_file(root / settings::work_paths::kSyncConfigPath,
                                             serialize_sync_config_file(config), detail::FileMode::kOrdinary,
                                             /*create_parents=*/true);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

}  // namespace vandrelle::settings_records
