#include "core/settings/desktop_config.hpp"

#include "core/settings/messages.hpp"
#include "core/util/json/record_reader.hpp"

namespace vandrelle::settings::desktop {

json::Status deserialize_hot_key_item_desktop(json::Reader& r, HotKeyItem& out) {
  // The rules are the main record's; one reader serves both programs.
  return settings::read_json(r, out);
}

json::Status read_json(json::Reader& r, Config& out) {
  out = Config{};
  const auto& k = kDesktopConfigKeys;
  return json::read_record(
      r, msg::kRecordConfig,
      {json::required(k[0], out.server_name), json::required(k[1], out.username),
       json::required(k[2], out.password), json::required(k[3], out.last_password_change),
       json::required(k[4], out.port_https), json::required(k[5], out.port_http),
       json::optional(k[6], out.drive_list), json::optional(k[7], out.hot_keys),
       json::required(k[8], out.open_link_after_boot), json::required(k[9], out.max_batch),
       json::defaulted(k[10], out.hide_desktop_window_on_startup),
       json::defaulted(k[11], out.native_log_enabled), json::defaulted(k[12], out.instance_policy),
       json::defaulted(k[13], out.boot_root_autostart_enabled),
       json::defaulted(k[14], out.desktop_window_low_memory_when_visible),
       json::defaulted(k[15], out.desktop_window_suspend_when_hidden)});
}

json::Status read_json(json::Reader& r, NativeLogConfig& out) {
  out = NativeLogConfig{};
  return json::read_record(r, msg::kRecordNativeLogConfig,
                           {json::defaulted("native_log_enabled", out.native_log_enabled)});
}

json::Result<Config> read_desktop_config(std::string_view text) { return json::parse<Config>(text); }

json::Result<NativeLogConfig> read_native_log_config(std::string_view text) {
  return json::parse<NativeLogConfig>(text);
}

Config default_desktop_config(std::string initial_password) {
  Config c;
  c.server_name = "server";
  c.username = "root";
  c.password = std::move(initial_password);
  c.last_password_change = 0;
  c.port_https = 443;
  c.port_http = 80;
  c.drive_list = std::vector<std::string>{"C:", "D:"};
  c.hot_keys = std::nullopt;
  c.open_link_after_boot = true;
  c.max_batch = 10;
  c.hide_desktop_window_on_startup = false;
  c.native_log_enabled = false;
  c.instance_policy = InstancePolicy{};
  c.boot_root_autostart_enabled = false;
  c.desktop_window_low_memory_when_visible = true;
  c.desktop_window_suspend_when_hidden = true;
  return c;
}

std::optional<std::size_t> desktop_config_field_visitor(std::string_view key) {
  for (std::size_t i = 0; i < std::size(kDesktopConfigKeys); ++i) {
    if (kDesktopConfigKeys[i] == key) return i;
  }
  return std::nullopt;
}

}  // namespace vandrelle::settings::desktop
