#include "core/settings/config.hpp"

#include <nlohmann/json.hpp>

#include "core/settings/messages.hpp"
#include "core/util/json/record_reader.hpp"
#include "core/util/json/tree.hpp"

namespace vandrelle::settings {

// Each reader starts from a fresh record so that missing keys take the record's defaults whatever
// the target held before.
json::Status read_json(json::Reader& r, HotKeyItem& out) {
  out = HotKeyItem{};
  return json::read_record(r, msg::kRecordHotKeyItem,
                           {json::required("name", out.name), json::required("hot_key", out.hot_key),
                            json::required("param", out.param)});
}

json::Status read_json(json::Reader& r, InstancePolicy& out) {
  out = InstancePolicy{};
  return json::read_record(r, msg::kRecordInstancePolicy,
                           {json::defaulted("allow_multi_vandrelle", out.allow_multi_vandrelle),
                            json::defaulted("allow_multi_native", out.allow_multi_native)});
}

json::Status read_json(json::Reader& r, Config& out) {
  out = Config{};
  // Keys 1-10 are required positionally (7 and 8 may be null, and may be missing by key);
  // 11-21 take their defaults wherever they are missing.
  return json::read_record(
      r, msg::kRecordConfig,
      {json::required("server_name", out.server_name),
       json::required("username", out.username),
       json::required("password", out.password),
       json::required("last_password_change", out.last_password_change),
       json::required("port_https", out.port_https),
       json::required("port_http", out.port_http),
       json::optional("drive_list", out.drive_list),
       json::optional("hot_keys", out.hot_keys),
       json::required("open_link_after_boot", out.open_link_after_boot),
       json::required("max_batch", out.max_batch),
       json::defaulted("ffmpeg_max_parallelism", out.ffmpeg_max_parallelism),
       json::defaulted("ocr_max_parallelism", out.ocr_max_parallelism),
       json::defaulted("hide_console_on_startup", out.hide_console_on_startup),
       json::defaulted("hide_desktop_window_on_startup", out.hide_desktop_window_on_startup),
       json::defaulted("native_log_enabled", out.native_log_enabled),
       json::defaulted("instance_policy", out.instance_policy),
       json::defaulted("boot_root_autostart_enabled", out.boot_root_autostart_enabled),
       json::defaulted("saved_system_password", out.saved_system_password),
       json::defaulted("desktop_window_low_memory_when_visible", out.desktop_window_low_memory_when_visible),
       json::defaulted("desktop_window_suspend_when_hidden", out.desktop_window_suspend_when_hidden),
       json::defaulted("gpu_enabled", out.gpu_enabled)});
}

void write_json(json::Writer& w, const HotKeyItem& v) {
  w.begin_object();
  w.member("name", v.name);
  w.member("hot_key", v.hot_key);
  w.member("param", v.param);
  w.end_object();
}

void write_json(json::Writer& w, const InstancePolicy& v) {
  w.begin_object();
  w.member("allow_multi_vandrelle", v.allow_multi_vandrelle);
  w.member("allow_multi_native", v.allow_multi_native);
  w.end_object();
}

void write_hot_keys_field(json::Writer& w, const std::optional<std::vector<HotKeyItem>>& hot_keys) {
  w.member("hot_keys", hot_keys);
}

void write_instance_policy_field(json::Writer& w, const InstancePolicy& policy) {
  w.member("instance_policy", policy);
}

void write_json(json::Writer& w, const Config& v) {
  w.begin_object();
  w.member("server_name", v.server_name);
  w.member("username", v.username);
  w.member("password", v.password);
  w.member("last_password_change", v.last_password_change);
  w.member("port_https", v.port_https);
  w.member("port_http", v.port_http);
  w.member("drive_list", v.drive_list);
  write_hot_keys_field(w, v.hot_keys);
  w.member("open_link_after_boot", v.open_link_after_boot);
  w.member("max_batch", v.max_batch);
  w.member("ffmpeg_max_parallelism", v.ffmpeg_max_parallelism);
  w.member("ocr_max_parallelism", v.ocr_max_parallelism);
  w.member("hide_console_on_startup", v.hide_console_on_startup);
  w.member("hide_desktop_window_on_startup", v.hide_desktop_window_on_startup);
  w.member("native_log_enabled", v.native_log_enabled);
  write_instance_policy_field(w, v.instance_policy);
  w.member("boot_root_autostart_enabled", v.boot_root_autostart_enabled);
  w.member("saved_system_password", v.saved_system_password);
  w.member("desktop_window_low_memory_when_visible", v.desktop_window_low_memory_when_visible);
  w.member("desktop_window_suspend_when_hidden", v.desktop_window_suspend_when_hidden);
  w.member("gpu_enabled", v.gpu_enabled);
  w.end_object();
}

json::Result<Config> read_config(std::string_view text) { return json::parse<Config>(text); }

json::Result<Config> read_config_value(const nlohmann::json& tree) {
  // The tree is re-read as a kept value: same rules, and like any value read from memory its
  // errors have no text position to report.
  const json::RawValue raw(json::tree_to_text(tree));
  json::Reader r = raw.reader();
  Config out;
  if (auto s = r.read(out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

std::string write_config_file(const Config& config) {
  return json::to_text(config, json::Writer::Style::kIndented);
}

std::string write_config(const Config& config) { return json::to_text(config); }

namespace {

nlohmann::json hot_keys_tree(const std::optional<std::vector<HotKeyItem>>& hot_keys) {
  if (!hot_keys) return nullptr;
  nlohmann::json list = nlohmann::json::array();
  for (const auto& k : *hot_keys)
    list.push_back({{"name", k.name}, {"hot_key", k.hot_key}, {"param", k.param}});
  return list;
}

template <class T>
nlohmann::json optional_tree(const std::optional<T>& v) {
  if (!v) return nullptr;
  return nlohmann::json(*v);
}

}  // namespace

nlohmann::json config_to_json_value(const Config& c) {
  nlohmann::json t = nlohmann::json::object();
  t["server_name"] = c.server_name;
  t["username"] = c.username;
  t["password"] = c.password;
  t["last_password_change"] = c.last_password_change;
  t["port_https"] = c.port_https;
  t["port_http"] = c.port_http;
  t["drive_list"] = optional_tree(c.drive_list);
  t["hot_keys"] = hot_keys_tree(c.hot_keys);
  t["open_link_after_boot"] = c.open_link_after_boot;
  t["max_batch"] = c.max_batch;
  t["ffmpeg_max_parallelism"] = optional_tree(c.ffmpeg_max_parallelism);
  t["ocr_max_parallelism"] = optional_tree(c.ocr_max_parallelism);
  t["hide_console_on_startup"] = optional_tree(c.hide_console_on_startup);
  t["hide_desktop_window_on_startup"] = c.hide_desktop_window_on_startup;
  t["native_log_enabled"] = c.native_log_enabled;
  t["instance_policy"] = {{"allow_multi_vandrelle", c.instance_policy.allow_multi_vandrelle},
                          {"allow_multi_native", c.instance_policy.allow_multi_native}};
  t["boot_root_autostart_enabled"] = c.boot_root_autostart_enabled;
  t["saved_system_password"] = c.saved_system_password;
  t["desktop_window_low_memory_when_visible"] = c.desktop_window_low_memory_when_visible;
  t["desktop_window_suspend_when_hidden"] = c.desktop_window_suspend_when_hidden;
  t["gpu_enabled"] = c.gpu_enabled;
  return t;
}

std::vector<HotKeyItem> default_hot_keys(std::uint16_t port_http) {
  // Local page addresses: plain HTTP, loopback host name, the port only where it is not HTTP's own.
  const std::string origin =
      port_http == 80 ? std::string("http://localhost") : "http://localhost:" + std::to_string(port_http);
  return {
      {"current_path", "alt+`", origin + "/search"},
      {"default_page", "win+`", origin + "/content-search"},
      {"default_page", "alt+f", origin + "/quick-launcher"},
      {"default_page", "alt+w", origin + "/launcher-panel"},
      {"context_search", "alt+q", origin + "/context-search"},
  };
}

Config first_start_config(std::string initial_password) {
  Config c;
  c.server_name = "server";
  c.username = "root";
  c.password = std::move(initial_password);
  c.last_password_change = 1734922433;
  c.port_https = 443;
  c.port_http = 80;
  c.drive_list = std::vector<std::string>{"/home"};
  c.hot_keys = default_hot_keys(c.port_http);
  c.open_link_after_boot = false;
  c.max_batch = 500;
  c.hide_console_on_startup = false;
  return c;
}

}  // namespace vandrelle::settings
